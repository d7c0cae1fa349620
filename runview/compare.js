(function(){
const d=JSON.parse(document.getElementById('compare-data').textContent);
document.title=d.title;document.getElementById('title').textContent=d.title;
const t=document.getElementById('compare');
const el=(tag,text,cls)=>{const e=document.createElement(tag);if(text!==undefined)e.textContent=text;if(cls)e.className=cls;return e;};
// Under a column's name, the rules its variants put in place: open when
// they are few, folded behind their count when a set of them would make the
// header taller than the table.
let rules=0;
const rulesOf=c=>{
if(!c.rules||!c.rules.length)return el('div','no variant: the catalogue\'s protocol','rules');
const box=el('details',undefined,'rules');box.open=c.rules.length<=2;
box.appendChild(el('summary',c.rules.length===1?'the rule it changes':'the '+c.rules.length+' rules it changes'));
const ul=el('ul');
for(const r of c.rules){const li=el('li');const at=r.indexOf(': ');
if(at>0){li.appendChild(el('b',r.slice(0,at)));li.appendChild(document.createTextNode(r.slice(at)));}else li.textContent=r;
ul.appendChild(li);rules++;}
box.appendChild(ul);return box;};
// A replay command as its own block, selected whole by one click, to paste
// into a shell. It wraps only between its words and after the commas of a
// list, never inside a flag, and copies as the one line it is.
const command=text=>{const code=el('code',undefined,'replay');
text.split(' ').forEach((word,i)=>{if(i)code.appendChild(document.createTextNode(' '));
word.split(',').forEach((part,j,all)=>{if(j)code.appendChild(el('wbr'));code.appendChild(el('span',part+(j<all.length-1?',':'')));});});
return code;};
const head=el('tr');head.appendChild(el('th','failure'));
for(const c of d.columns){const th=el('th');th.appendChild(el('div',c.name,'name'));th.appendChild(rulesOf(c));head.appendChild(th);}
t.appendChild(head);
let top=0;for(const r of d.rows)r.cells.forEach((x,i)=>{if(x&&!d.columns[i].na)top=Math.max(top,x.count/d.columns[i].seeds);});
let bars=0,fresh=0,replays=0;
for(const r of d.rows){const tr=el('tr');const s=el('td',undefined,'sig');
s.appendChild(el('div',r.class+': '+r.signature));if(r.property)s.appendChild(el('div',r.property,'prop'));
tr.appendChild(s);
r.cells.forEach((x,i)=>{const td=el('td',undefined,'cell');
if(d.columns[i].na){td.appendChild(el('span','n/a','zero'));td.title=d.columns[i].na+' does not apply here';tr.appendChild(td);return;}
if(!x){td.appendChild(el('span','0','zero'));tr.appendChild(td);return;}
const kind=r.class==='stall'?' stall':r.class==='step refusal'?' refusal':'';
const b=el('div',undefined,'bar'+kind+(x.new?' new':''));
b.style.width=Math.max(2,Math.round(160*(x.count/d.columns[i].seeds)/top))+'px';
td.appendChild(b);td.appendChild(el('span',x.count+' ('+x.rate+') first '+x.first));
if(x.new){td.appendChild(el('span',' new','new-tag'));fresh++;}
if(x.replay){const code=command(x.replay);code.title='replays seed '+x.first+' under this column\'s knobs';
td.appendChild(code);replays++;}
bars++;tr.appendChild(td);});
t.appendChild(tr);}
if(d.columns.some(c=>c.inconclusive)){const n=el('tr');
n.appendChild(el('td','inconclusive (stopped at a limit; not a pass)'));
for(const c of d.columns)n.appendChild(el('td',c.na?'n/a':(c.inconclusive||0)+' of '+c.seeds));t.appendChild(n);}
const f=el('tr');f.appendChild(el('td','seeds failed'));
for(const c of d.columns)f.appendChild(el('td',c.na?'n/a':c.failed+' of '+c.seeds));t.appendChild(f);
const costs=d.costs||[];
if(costs.length){const h=el('tr',undefined,'cost-head');h.appendChild(el('th','costs, over every seed run'));
const rest=el('td');rest.colSpan=d.columns.length;h.appendChild(rest);t.appendChild(h);}
for(const c of costs){const tr=el('tr',undefined,'cost');tr.appendChild(el('td',c.name));
for(const v of c.values)tr.appendChild(el('td',v));t.appendChild(tr);}
const sum=document.getElementById('compare-summary');
sum.dataset.columns=d.columns.map(c=>c.name).join('|');sum.dataset.rows=String(d.rows.length);
sum.dataset.bars=String(bars);sum.dataset.new=String(fresh);sum.dataset.rules=String(rules);
sum.dataset.replays=String(replays);sum.dataset.costs=String(costs.length);sum.dataset.ready='true';
})();
