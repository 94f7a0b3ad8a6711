"""The errors that end a store run on either engine (local, dask/): no
partition of the run can get past one, as each would fail the same way.
A partition that meets one ends the run with it; any other error of the
library fails that partition alone.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import vantrel

FATAL = (vantrel.AuthenticationError, vantrel.ConfigError)
