"""`python -m vantrel`: the command line (vantrel._cli)."""
from vantrel._cli import main

if __name__ == "__main__":
    raise SystemExit(main())
