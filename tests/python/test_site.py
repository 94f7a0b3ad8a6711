"""The documentation site as a reader's browser meets it: built once from
mkdocs.yml (the guides and the reference of the installed module, as `make
docs` builds it) into a folder of the test's own, then read as the browser
reads it: its search index, its elements, the hosts it asks for."""
import json
import re
import subprocess
from html.parser import HTMLParser

import pytest

from doc_blocks import ROOT

# The elements of the HTML standard, and those of SVG that a page may hold
# inline (the theme draws its icons so): anything else in a page is a tag
# the browser does not know and drops with its text.
HTML_ELEMENTS = set("""
a abbr address area article aside audio b base bdi bdo blockquote body br button canvas caption cite code col
colgroup data datalist dd del details dfn dialog div dl dt em embed fieldset figcaption figure footer form h1 h2 h3
h4 h5 h6 head header hgroup hr html i iframe img input ins kbd label legend li link main map mark menu meta meter nav
noscript object ol optgroup option output p picture pre progress q rp rt ruby s samp script search section select
slot small source span strong style sub summary sup table tbody td template textarea tfoot th thead time title tr
track u ul var video wbr
""".split())
SVG_ELEMENTS = set("""
svg g path circle ellipse line polygon polyline rect text tspan defs use symbol clippath lineargradient
radialgradient stop mask title desc
""".split())
# The attributes through which a page makes the browser fetch something.
FETCHING = ("src", "href", "srcset", "poster", "data", "action", "formaction")


class Page(HTMLParser):
    """A page's elements (tag, attributes, the page's line) and the text of its
    <style> elements."""

    def __init__(self, text):
        super().__init__()
        self.elements, self.styles, self._in_style = [], [], False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs), self.getpos()[0]))
        self._in_style = tag == "style"

    def handle_endtag(self, tag):
        self._in_style = False

    def handle_data(self, data):
        if self._in_style:
            self.styles.append(data)


def pages(site):
    return {p.relative_to(site): Page(p.read_text(encoding="utf-8")) for p in sorted(site.rglob("*.html"))}


def search_tokens(site):
    """Every token the site's search finds, as its index tells the browser to
    cut the pages' text (the index's own separator, markup left out)."""
    index = json.loads((site / "search" / "search_index.json").read_text(encoding="utf-8"))
    separator = re.compile(index["config"]["separator"])
    tokens = set()
    for doc in index["docs"]:
        for field in ("title", "text"):
            text = re.sub(r"<[^>]+>", " ", doc.get(field, ""))
            tokens.update(t.lower() for t in separator.split(text) if t)
    return tokens


def test_a_search_for_any_public_name_finds_it(site):
    import vantrel
    import vantrel.store
    names = [*vantrel.__all__, *vantrel.store.__all__]
    assert len(names) > 150
    tokens = search_tokens(site)
    missing = [n for n in names if n.lower() not in tokens]
    assert missing == [], missing


def site_search(site, *queries):
    """{query: the pages the site's own search lists for it, best first}:
    the theme's search worker given the site's index, as the page runs it,
    run by node (tests/python/site_search.js)."""
    (worker,) = (site / "assets" / "javascripts" / "workers").glob("search.*.min.js")
    done = subprocess.run(["node", str(ROOT / "tests" / "python" / "site_search.js"), str(worker),
                           str(site / "search" / "search_index.json"), *queries],
                          capture_output=True, text=True, timeout=120)
    # The worker warns of a query it cannot read, and lists nothing for it.
    assert done.returncode == 0 and not done.stderr, done.stderr[-3000:]
    return {query: [location.partition("#")[0] for location in found]
            for query, found in json.loads(done.stdout).items()}


def page_texts(site):
    """{page: the text of all its sections}, as the search index holds it."""
    index = json.loads((site / "search" / "search_index.json").read_text(encoding="utf-8"))
    texts = {}
    for doc in index["docs"]:
        page = doc["location"].partition("#")[0]
        texts[page] = texts.get(page, "") + " " + doc["title"] + " " + doc["text"]
    return texts


@pytest.mark.parametrize("query, explained_in", [
    # The guides that say what a Ctrl-C does, before the reference that
    # repeats it, and no page that never writes it.
    ("Ctrl-C", {"cli/", "store/", "dask/"}),
    ("ctrl-c", {"cli/", "store/", "dask/"}),
])
def test_a_search_for_a_hyphenated_word_lists_the_guides_that_explain_it_first(site, query, explained_in):
    found = site_search(site, query)[query]
    texts = page_texts(site)
    assert set(found[:len(explained_in)]) == explained_in, found
    assert [page for page in found if query.lower() not in texts[page].lower()] == [], found


def test_every_element_of_the_site_is_one_the_browser_knows(site):
    unknown = [f"{page}:{line}: <{tag}>" for page, parsed in pages(site).items()
               for tag, _, line in parsed.elements if tag not in HTML_ELEMENTS | SVG_ELEMENTS]
    assert unknown == []


def outside(url):
    return re.match(r"(?i)^([a-z][a-z0-9+.-]*:)?//", url.strip()) is not None


def test_the_site_asks_no_host_outside_it(site):
    # A link a reader follows (<a href>) is the reader's choice; anything the
    # browser fetches by itself (a font, a stylesheet, a script, an image,
    # a connection made ahead) is the site's.
    found = []
    for page, parsed in pages(site).items():
        for tag, attrs, line in parsed.elements:
            for name in FETCHING:
                if tag != "a" and attrs.get(name) and outside(attrs[name]):
                    found.append(f"{page}:{line}: <{tag} {name}={attrs[name]}>")
        found += [f"{page}: <style> {url}" for style in parsed.styles for url in css_urls(style) if outside(url)]
    for sheet in sorted(site.rglob("*.css")):
        found += [f"{sheet.relative_to(site)}: {url}" for url in css_urls(sheet.read_text(encoding="utf-8"))
                  if outside(url)]
    assert found == []


def css_urls(css):
    """What a stylesheet fetches: its url(...) and @import targets (an inline
    data: URL fetches nothing)."""
    css = re.sub(r"/\*.*?\*/", "", css, flags=re.S)
    urls = re.findall(r"""url\(\s*['"]?([^'")]*)""", css) + re.findall(r"""@import\s+['"]([^'"]+)""", css)
    return [u for u in urls if not u.startswith("data:")]
