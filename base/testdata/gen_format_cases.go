//go:build ignore

// Writes format_cases.txt, the formatter's expected outputs, from Go's own
// fmt.Sprintf. A developer tool: the build and CI only read the checked-in
// file. Regenerate after changing the probes below with
//
//	go run base/testdata/gen_format_cases.go > base/testdata/format_cases.txt
//
// Each line is: the Go-quoted format, a tab, the Go-quoted output, then one
// tab-separated token per argument, "kind:payload":
//
//	i i8 i16 i64 u8 u16 u32 u64  integers (int is Go's int, int64 and so on)
//	r                            a rune (Go's int32), payload a number
//	f32 f64                      floats, payload as strconv.ParseFloat reads it
//	b                            bool, true or false
//	s bytes                      string and []byte, payload Go-quoted
//	e                            errors.New(payload), payload Go-quoted
//	nil                          a nil error
//	vi vs                        []int and []string, payload comma-separated
//	msi                          map[string]int, payload k=v,k=v
//	w                            main.W{A, B}, payload A,B
//	k                            main.Kind (an int with a String method)
//	mode                         main.Mode (a string type with a String method)
//
// The expected outputs were generated with Go 1.19. Where current Go differs
// from it (runes assigned in Unicode 14 and 15, which 1.19 escapes under %q),
// no probe is made.
package main

import (
	"errors"
	"fmt"
	"os"
	"strconv"
	"strings"
)

type W struct {
	A uint64
	B string
}

type Kind int

func (k Kind) String() string {
	if k == 2 {
		return "Write"
	}
	return "Kind(" + strconv.Itoa(int(k)) + ")"
}

type Mode string

func (m Mode) String() string { return string(m) }

func must[T any](v T, err error) T {
	if err != nil {
		panic(err)
	}
	return v
}

// value builds the Go value that a token stands for.
func value(token string) any {
	kind, payload, _ := strings.Cut(token, ":")
	switch kind {
	case "i":
		return int(must(strconv.ParseInt(payload, 0, 64)))
	case "i8":
		return int8(must(strconv.ParseInt(payload, 0, 8)))
	case "i16":
		return int16(must(strconv.ParseInt(payload, 0, 16)))
	case "i64":
		return must(strconv.ParseInt(payload, 0, 64))
	case "u8":
		return uint8(must(strconv.ParseUint(payload, 0, 8)))
	case "u16":
		return uint16(must(strconv.ParseUint(payload, 0, 16)))
	case "u32":
		return uint32(must(strconv.ParseUint(payload, 0, 32)))
	case "u64":
		return must(strconv.ParseUint(payload, 0, 64))
	case "r":
		return rune(must(strconv.ParseInt(payload, 0, 32)))
	case "f32":
		return float32(must(strconv.ParseFloat(payload, 32)))
	case "f64":
		return must(strconv.ParseFloat(payload, 64))
	case "b":
		return must(strconv.ParseBool(payload))
	case "s":
		return must(strconv.Unquote(payload))
	case "bytes":
		return []byte(must(strconv.Unquote(payload)))
	case "e":
		return errors.New(must(strconv.Unquote(payload)))
	case "nil":
		return error(nil)
	case "vi":
		v := []int{}
		for _, f := range strings.Split(payload, ",") {
			if f != "" {
				v = append(v, int(must(strconv.ParseInt(f, 0, 64))))
			}
		}
		return v
	case "vs":
		return strings.Split(payload, ",")
	case "msi":
		m := map[string]int{}
		for _, kv := range strings.Split(payload, ",") {
			k, v, _ := strings.Cut(kv, "=")
			m[k] = int(must(strconv.ParseInt(v, 0, 64)))
		}
		return m
	case "w":
		a, b, _ := strings.Cut(payload, ",")
		return W{must(strconv.ParseUint(a, 0, 64)), b}
	case "k":
		return Kind(must(strconv.ParseInt(payload, 0, 64)))
	case "mode":
		return Mode(payload)
	}
	panic("unknown token " + token)
}

type probe struct {
	format string
	args   []string
}

var probes []probe

func add(format string, args ...string) { probes = append(probes, probe{format, args}) }

// cross adds every format with every value.
func cross(formats []string, values ...string) {
	for _, v := range values {
		for _, f := range formats {
			add(f, v)
		}
	}
}

func q(s string) string { return strconv.Quote(s) }

// strs turns strings into string tokens.
func strs(values ...string) []string {
	tokens := make([]string, len(values))
	for i, v := range values {
		tokens[i] = "s:" + q(v)
	}
	return tokens
}

func main() {
	// Integers: every verb and flag family.
	cross([]string{"%d", "%+d", "% d", "%5d", "%-5d|", "%05d", "%-05d|", "%.3d", "%8.3d", "%08.3d", "%+.0d", "% .0d",
		"%.0d", "%5.0d|", "%x", "%#x", "%X", "%#X", "%#08x", "%#.0x", "%#.0o", "%o", "%#o", "%O", "%b", "%#b",
		"%c", "%q", "%+q", "%#q", "%U", "%#U", "%#.6U", "%08U", "%v", "%+v", "%#v", "%T", "%t", "%s", "%e", "%p"},
		"i:0", "i:5", "i:-42", "i:255", "i64:-9223372036854775808", "u64:18446744073709551615", "u8:200",
		"i8:-8", "i16:300", "u16:65535", "u32:4294967295", "i:39", "i:8203")
	// Runes.
	cross([]string{"%c", "%q", "%+q", "%#q", "%U", "%#U", "%d", "%x", "%v", "%T", "%5c|", "%-4q|"},
		"r:120", "r:39", "r:34", "r:92", "r:10", "r:7", "r:127", "r:160", "r:8203", "r:128512", "r:1114111",
		"r:55296", "r:-1", "i64:1114112", "r:0x4E16", "r:0xE000", "r:0xFEFF", "r:0x0378")
	// Floats.
	cross([]string{"%v", "%g", "%G", "%e", "%E", "%f", "%F", "%.0f", "%.1f", "%.3g", "%.10g", "%#g", "%#.3g",
		"%#.0f", "%#.0e", "%#v", "%+v", "% f", "%+.2e", "%08.3f", "%-8.2f|", "%+08.2f", "%8.2f", "%x", "%X", "%#x",
		"%.1x", "%.0x", "%#.3x", "%b", "%5.1g", "%d", "%s", "%q", "%T", "%.20f"},
		"f64:0", "f64:-0", "f64:1", "f64:-1.5", "f64:0.1", "f64:2.5", "f64:0.125", "f64:1e6", "f64:123456",
		"f64:1234567", "f64:1e20", "f64:1e21", "f64:1e-4", "f64:1e-5", "f64:1e300", "f64:5e-324",
		"f64:1.7976931348623157e308", "f64:NaN", "f64:+Inf", "f64:-Inf", "f32:0.1", "f32:16777216", "f32:1e-45",
		"f64:100", "f64:0.000123456")
	for _, v := range []string{"f64:1", "f64:1e300", "f64:0.1", "f64:-2.5e-300", "f32:3.4028235e38"} {
		for _, f := range []string{"%.600f", "%.300f", "%.1000e", "%.400g", "%#.500g", "%.100x"} {
			add(f, v)
		}
	}
	// Strings, including the runes %q must escape and those it must not.
	cross([]string{"%s", "%v", "%q", "%+q", "%#q", "%#+q", "%x", "% x", "%#x", "% #x", "%X", "% X", "%.1x", "%.2X",
		"%5s", "%-5s|", "%05s", "%.2s", "%.0s", "%8q", "%-8q|", "%08q", "%.3q", "%#v", "%d", "%c", "%T", "%10.4x",
		"%-10x|"},
		strs("", "abc", `a"b\c`, "tab\there\n", "'", "`raw`", "bad\xffbyte", "日本語", "h\u00e9llo", "\u200b",
			"\ue000", "\u0378", "\u3000", "\U000e0001", "\u00a0", "\ufeff", "\u2028", "\x7f\x00\a", "\U0001F600",
			"\u0301", "\xed\xa0\x80", "\xf4\x90\x80\x80")...)
	// Booleans.
	cross([]string{"%t", "%v", "%5t", "%-6t|", "%d", "%q", "%s", "%#v", "%T", "%x"}, "b:true", "b:false")
	// Errors and nil.
	cross([]string{"%v", "%s", "%q", "%x", "%X", "%d", "%t", "%5v", "%-6s|", "%.2s", "%#v", "%+v", "%T", "%w"},
		"e:"+q("boom"), "nil")
	add("%p", "nil")
	// []byte.
	cross([]string{"%v", "%s", "%q", "%x", "% x", "%#x", "%X", "%#v", "%d", "%o", "%c", "%T", "%.2s", "%5s", "%3d"},
		"bytes:"+q("hi\xff"), "bytes:"+q(""))
	// Slices, maps, records, Stringers.
	cross([]string{"%v", "%d", "%5v", "%-4d|", "%x", "%#v", "%q", "%s", "%T", "%+v", "%03d", "%t"}, "vi:1,2,300",
		"vi:")
	cross([]string{"%v", "%q", "%#v", "%s", "%x", "%T", "%5s", "%d", "%+q"}, "vs:a,b c,\u00e9")
	cross([]string{"%v", "%#v", "%d", "%T", "%q", "%+v", "%x"}, "msi:b=2,a=1,c=-3")
	cross([]string{"%v", "%+v", "%#v", "%d", "%s", "%T", "%5v", "%x", "%q", "%+d"}, "w:7,x y", "w:0,")
	cross([]string{"%v", "%s", "%d", "%q", "%x", "%X", "%#v", "%t", "%T", "%5v", "%05d", "%c", "%.2s", "%+v"},
		"k:2", "k:15")
	cross([]string{"%v", "%s", "%q", "%d", "%#v", "%T", "%x", "%5s", "%t"}, "mode:sync_all")

	// Argument handling: missing, surplus, indexes, star widths, limits.
	add("%d %d", "i:1")
	add("%d", "i:1", "i:2")
	add("%d", "i:1", "s:"+q("x"), "f64:2.5", "b:true", "nil", "e:"+q("e"), "vi:1,2", "u64:5", "i64:5", "k:2")
	add("%s", "s:"+q("a"), "w:1,b")
	add("%%", "i:1")
	add("%%%d%%", "i:7")
	add("no verbs", "i:1")
	add("%")
	add("abc%")
	add("%-")
	add("%5.", "i:1")
	add("%.", "i:1")
	add("%\u263a", "i:1")
	add("%\xff", "i:1")
	add("%!", "i:1")
	add("%z", "i:1")
	add("%[1]d %[1]x %[1]o", "i:10")
	add("%[2]d %[1]d", "i:1", "i:2")
	add("%[2]d %d", "i:1", "i:2", "i:3")
	add("%[3]d", "i:1", "i:2")
	add("%[0]d", "i:1")
	add("%[x]d", "i:1")
	add("%[1]", "i:1")
	add("%[1", "i:1")
	add("%[]d", "i:1")
	add("%[-1]d", "i:1")
	add("%[99999999999999999999]d", "i:1")
	add("%[3]2d", "i:1", "i:2", "i:3")
	add("%[1].2d", "i:1")
	add("%[2]*[1]d", "i:12", "i:5")
	add("%[2]*.[3]*[1]f", "f64:3.14159", "i:8", "i:2")
	add("%*d", "i:5", "i:42")
	add("%-*d|", "i:5", "i:42")
	add("%*d|", "i:-5", "i:42")
	add("%0*d", "i:-5", "i:42")
	add("%.*d", "i:3", "i:7")
	add("%.*d", "i:-1", "i:7")
	add("%*d", "s:"+q("x"), "i:42")
	add("%*d", "i:1000001", "i:42")
	add("%*d", "i:-1000001", "i:42")
	add("%.*d", "i:1000001", "i:42")
	add("%*d", "u64:18446744073709551615", "i:1")
	add("%*d", "u8:3", "i:1")
	add("%*d", "k:2", "i:1")
	add("%*d", "i:3")
	add("%.*d", "i:3")
	add("%*", "i:3")
	add("%10000000000d", "i:1")
	add("%.10000000000d", "i:1")
	add("%[10000000000]d", "i:1")
	add("%d %s %v", "i:1")
	add("%v %[1]v extra", "i:1", "i:2")
	add("%w", "e:"+q("x"))
	add("%-+# 0d", "i:5")
	add("%+-5d|%-+5d|", "i:5", "i:5")
	add("%#-08x|", "i:255")
	add("% +d", "i:5")

	for _, p := range probes {
		args := make([]any, len(p.args))
		for i, t := range p.args {
			args[i] = value(t)
		}
		line := strconv.Quote(p.format) + "\t" + strconv.Quote(fmt.Sprintf(p.format, args...))
		for _, t := range p.args {
			line += "\t" + t
		}
		fmt.Fprintln(os.Stdout, line)
	}
}
