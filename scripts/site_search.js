// Put before the theme's search worker by scripts/site_hooks.py. The index
// cuts the pages' text at a hyphen, as mkdocs.yml's separator says, and the
// theme's query does too, but it then looks each piece up on its own and as
// the start of a word: "Ctrl-C" found every page with a word starting with
// c. A word written with hyphens is one word, its pieces side by side in
// every page that writes it: here such a word of the query is searched as
// its pieces, all required, each whole but the last, which still matches
// the start of a word as a word being typed does, unless it is a single
// character. A name written with dots is left to the theme: its pieces are
// in different places (the page's module, the entry's heading). A query
// with the search's own syntax (a leading + or -, quotes) passes as written.
(() => {
  const pieces = word => {
    const parts = word.split(/-+/);
    if (/^[+\-]/.test(word) || parts.filter(Boolean).length < 2) return word;
    return parts.filter(Boolean)
      .map((p, i, all) => `+${p}${i === all.length - 1 && p.length > 1 && !/[*~^]/.test(p) ? "*" : ""}`)
      .join(" ");
  };
  const rewritten = query => query.includes('"') ? query : query.split(/(\s+)/).map(pieces).join("");
  const listen = self.addEventListener.bind(self);
  self.addEventListener = (type, handler, ...options) => listen(type, type !== "message" ? handler : event => {
    // The page sends the index as its first message, then each query as a text.
    const message = event.data;
    if (message && typeof message.data === "string")
      return handler({ data: { ...message, data: rewritten(message.data) } });
    return handler(event);
  }, ...options);
})();
