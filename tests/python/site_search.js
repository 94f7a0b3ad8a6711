// The site's own search, run as the page runs it: the theme's search worker
// (argv[2]) given the site's index (argv[3]) as the page gives it, then each
// query (the rest of argv) as a reader types it. Prints {query: the
// locations of its results, best first}: each result the best section of
// one page, as the page lists them.
"use strict";
const fs = require("fs");
const vm = require("vm");

const [worker, indexFile, ...queries] = process.argv.slice(2);
let listener = null;
const replies = [];
const context = {
  console, setTimeout, clearTimeout,
  addEventListener: (type, fn) => { if (type === "message") listener = fn; },
  postMessage: reply => replies.push(reply),
  // An English site's search loads no other script.
  importScripts: () => { throw new Error("the search worker asked for another script"); },
};
context.self = context;
vm.createContext(context);
vm.runInContext(fs.readFileSync(worker, "utf8"), context, { filename: worker });

async function ask(data) {
  const before = replies.length;
  await listener({ data });
  while (replies.length === before) await new Promise(resolve => setTimeout(resolve, 0));
  return replies[replies.length - 1];
}

(async () => {
  // The messages of the theme's own page: 0 sets up, 2 asks, 3 answers.
  const index = JSON.parse(fs.readFileSync(indexFile, "utf8"));
  await ask({ type: 0, data: { config: index.config, docs: index.docs, options: { suggest: false } } });
  const out = {};
  for (const query of queries) {
    const reply = await ask({ type: 2, data: query });
    if (reply.type !== 3) throw new Error(`the worker answered ${JSON.stringify(reply)} to ${query}`);
    out[query] = reply.data.items.map(page => page[0].location);
  }
  process.stdout.write(JSON.stringify(out));
})().catch(error => { console.error(error); process.exit(1); });
