// The Go twin of runner/fanout_main.cc: one test that starts FANOUT_CHILDREN
// parallel sub-tests, each logging one line. scripts/runner-vs-go.sh runs
// both side by side and compares CPU time and peak memory.
package fanouttwin

import (
	"fmt"
	"os"
	"strconv"
	"testing"
)

func TestFanOut(t *testing.T) {
	n, err := strconv.Atoi(os.Getenv("FANOUT_CHILDREN"))
	if err != nil {
		t.Fatalf("FANOUT_CHILDREN: %v", err)
	}
	for i := 0; i < n; i++ {
		i := i
		t.Run(fmt.Sprintf("c%d", i), func(sub *testing.T) {
			sub.Parallel()
			sub.Logf("child %d", i)
		})
	}
}
