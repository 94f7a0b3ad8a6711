"""The site's search, as mkdocs.yml builds it (its `hooks`).

A guide's page ranks above the reference's for the words it explains: the
reference is found by its entries' names, which the theme's index counts a
thousand times a page's text, and a guide by its text, which the reference
repeats in its docstrings (the store's module docstring says all that its
guide says of Ctrl-C, in one long paragraph).

The theme's search worker gets scripts/site_search.js before its own code,
which searches a word the index cuts in pieces as those pieces together.
"""
from pathlib import Path

from mkdocs.exceptions import PluginError

QUERY = Path(__file__).with_name("site_search.js")
# What a guide's text weighs against the reference's: enough that a guide's
# section holding a word once comes before a reference page holding it in
# its introduction, far less than a name's heading weighs.
GUIDE_BOOST = 4.0


def on_page_markdown(markdown, *, page, config, files):
    if not page.file.src_uri.startswith("reference/"):
        page.meta.setdefault("search", {}).setdefault("boost", GUIDE_BOOST)
    return markdown


def on_post_build(*, config):
    workers = sorted((Path(config.site_dir) / "assets" / "javascripts" / "workers").glob("search.*.min.js"))
    if len(workers) != 1:
        raise PluginError(f"the theme's search worker: {len(workers)} files of assets/javascripts/workers/search.*.min.js")
    worker, prefix = workers[0], QUERY.read_text(encoding="utf-8")
    text = worker.read_text(encoding="utf-8")
    # A rebuild that kept the theme's files (mkdocs serve) has it already.
    if not text.startswith(prefix):
        worker.write_text(prefix + text, encoding="utf-8")
