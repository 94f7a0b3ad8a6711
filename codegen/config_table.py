"""The properties of the Python class Config: one row per property.

Columns:
  name      the Python property name
  kind      how the value is converted and stored (see KINDS)
  field     for the plain kinds, the DirectConfig member (`c.` prefix) or, for
            the limit kinds, the ReconnectAttemptLimits member (`l.` prefix)
  arg       the argument name a conversion failure of an assigned value is
            reported under ("while processing '<arg>'"); None when read only
  default   what a fresh production preset reads back (no ORVALIS_* set);
            BUILD marks a default that comes from the build settings
  sample    a valid value to write and read back (None for read-only ones)
  doc       the property's docstring: its meaning and default

The generator (gen_py_config.py) emits the descriptor table the module
installs the properties from; the tests parametrise over the same rows.
"""

BUILD = object()  # default fixed by the build settings (host names, client type)

# kind: (Python type in the signature, readable, writable)
KINDS = {
    "u64": ("int", True, True),
    "u32": ("int", True, True),
    "u16": ("int", True, True),
    "opt_u64": ("int | None", True, True),
    "opt_u32": ("int | None", True, True),
    "bool": ("bool", True, True),
    "str": ("str", True, True),
    "ms_duration": ("int", True, True),      # a Duration read and written in whole milliseconds
    "secs_duration": ("int", True, True),    # a Duration read and written in whole seconds
    "limit_u32": ("int", True, True),        # a budget of the automatic reconnect policy
    "limit_secs": ("int", True, True),       # a Duration of the automatic reconnect policy
    "wait_mode": ("str", True, True),
    "bulk_fetch": ("str", True, True),
    "reconnect_jitter": ("str", True, True),
    "reconnect_policy": ("str", True, True),
    "reconnect_callback": ("Callable[[int, int], int | None] | None", False, True),
    "market_data_host": ("str", True, True),
    "market_data_environment": ("str", True, False),
    "streaming_environment": ("str", True, False),
}

# Bit widths of the integer kinds (the limit of an assigned int).
WIDTH = {"u64": 64, "u32": 32, "u16": 16, "opt_u64": 64, "opt_u32": 32, "ms_duration": 64,
         "secs_duration": 64, "limit_u32": 32, "limit_secs": 64}


def row(name, kind, field, arg, default, sample, doc):
    return dict(name=name, kind=kind, field=field, arg=arg, default=default, sample=sample, doc=doc)


PROPERTIES = [
    row("streaming_timeout_ms", "u64", "c.streaming.timeout_ms", "ms", 10000, 15000,
        "Milliseconds without any frame before the streaming connection counts as dead. "
        "Default 10000; checked at connect: 100 to 60000."),
    row("streaming_connect_timeout_ms", "u64", "c.streaming.connect_timeout_ms", "ms", 2000, 3000,
        "Milliseconds allowed for the TCP connect to one streaming server. "
        "Default 2000; checked at connect: 1000 to 60000."),
    row("streaming_ping_interval_ms", "u64", "c.streaming.ping_interval_ms", "ms", 100, 250,
        "Milliseconds between two pings of the streaming connection. "
        "Default 100; checked at connect: 100 to 300000."),
    row("streaming_io_read_slice_ms", "u64", "c.streaming.io_read_slice_ms", "ms", 25, 40,
        "Milliseconds of one blocking socket read of the streaming I/O loop. "
        "Default 25; checked at connect: 10 to 500."),
    row("streaming_keepalive_idle_secs", "u64", "c.streaming.keepalive_idle_secs", "secs", 5, 9,
        "Seconds of silence before the first TCP keep-alive probe. "
        "Default 5; checked at connect: 1 to 7200."),
    row("streaming_keepalive_interval_secs", "u64", "c.streaming.keepalive_interval_secs", "secs", 2, 4,
        "Seconds between two TCP keep-alive probes. Default 2; checked at connect: 1 to 75."),
    row("streaming_keepalive_retries", "u32", "c.streaming.keepalive_retries", "n", 2, 7,
        "Unanswered keep-alive probes before the socket counts as dead. "
        "Default 2; checked at connect: 1 to 10."),
    row("streaming_ring_size", "u64", "c.streaming.ring_size", "n", 131072, 1024,
        "Slots of the streaming event ring. Default 131072; checked at connect: "
        "a power of two from 64 to 16777216."),
    row("wait_mode", "wait_mode", None, "mode", "spin", "park",
        "How the event consumer waits for events: \"spin\", \"busyspin\", \"park\" or "
        "\"backoff\" (any letter case; read back in lower case). Default \"spin\"."),
    row("park_interval_us", "u64", "c.streaming.park_interval_us", "us", 1000, 500,
        "Microseconds of one idle sleep of the consumer in the \"park\" and \"backoff\" "
        "modes. Default 1000; checked at connect: 50 to 1000000."),
    row("consumer_cpu", "opt_u64", "c.streaming.consumer_cpu", "core", None, 3,
        "CPU core the event consumer thread is pinned to; None leaves it unpinned. "
        "Default None; a core that cannot be used is ignored when pinning."),
    row("streaming_environment", "streaming_environment", None, None, "PROD", None,
        "The streaming environment: \"PROD\", \"STAGE\" or \"DEV\". Read only; chosen by "
        "the preset. Default \"PROD\"."),
    row("reconnect_policy", "reconnect_policy", None, "policy", "auto", "manual",
        "The streaming reconnect policy. Set \"auto\" (automatic reconnection with the "
        "default limits) or \"manual\" (none), in any letter case; reads \"auto\", "
        "\"manual\" or \"custom\" (a reconnect_callback is installed). Default \"auto\"."),
    row("reconnect_callback", "reconnect_callback", None, None, None, None,
        "Write only. A callable(reason: int, attempt: int) -> int | None installs a custom "
        "reconnect policy: it is called on a streaming thread with the disconnect reason "
        "code and the attempt number (1 first) and returns the delay in milliseconds, or "
        "None to stop reconnecting; an exception or a result that is not a non-negative "
        "int also stops, and is reported to sys.unraisablehook. None restores the "
        "automatic policy with its default limits."),
    row("reconnect_max_attempts", "limit_u32", "l.max_attempts", "max_attempts", 30, 5,
        "Reconnect attempts for generic transient disconnects, under the automatic "
        "policy only (ignored otherwise). Default 30; checked at connect: 1 to 100000."),
    row("reconnect_max_rate_limited_attempts", "limit_u32", "l.max_rate_limited_attempts",
        "max_rate_limited_attempts", 100, 7,
        "Reconnect attempts for rate-limited disconnects, under the automatic policy "
        "only (ignored otherwise). Default 100; checked at connect: 1 to 100000."),
    row("reconnect_max_server_restart_attempts", "limit_u32", "l.max_server_restart_attempts", "n", 60, 9,
        "Reconnect attempts for server-restart disconnects, under the automatic policy "
        "only (ignored otherwise). Default 60; checked at connect: 1 to 100000."),
    row("reconnect_max_elapsed_secs", "limit_secs", "l.max_elapsed", "secs", 300, 120,
        "Whole seconds from the first attempt of a reconnect sequence after which the "
        "automatic policy gives up; 0 turns the envelope off. Automatic policy only. "
        "Default 300."),
    row("reconnect_stable_window_secs", "limit_secs", "l.stable_window", "secs", 60, 30,
        "Whole seconds of flowing data after which the attempt counters of the "
        "automatic policy reset. Automatic policy only. Default 60."),
    row("reconnect_wait_ms", "u64", "c.reconnect.wait_ms", "ms", 250, 400,
        "Milliseconds: first step of the delay ladder after a transient disconnect. "
        "Default 250; checked at connect: 1 to 600000."),
    row("reconnect_wait_max_ms", "u64", "c.reconnect.wait_max_ms", "ms", 30000, 20000,
        "Milliseconds: cap of the transient delay ladder. Default 30000; checked at "
        "connect: 1 to 600000 and not below reconnect_wait_ms."),
    row("reconnect_wait_rate_limited_ms", "u64", "c.reconnect.wait_rate_limited_ms", "ms", 130000, 90000,
        "Milliseconds: base delay after a rate-limited disconnect. Default 130000; "
        "checked at connect: 1 to 3600000."),
    row("reconnect_wait_server_restart_ms", "u64", "c.reconnect.wait_server_restart_ms", "ms", 5000, 8000,
        "Milliseconds: delay after a server-restart disconnect. Default 5000; checked "
        "at connect: 1 to 600000."),
    row("reconnect_replay_pace_ms", "u64", "c.reconnect.replay_pace_ms", "ms", 5, 0,
        "Milliseconds of pause between two bursts of replayed subscriptions; 0 = no "
        "pause. Default 5; checked at connect: 0 to 60000."),
    row("reconnect_replay_burst_size", "u32", "c.reconnect.replay_burst_size", "n", 50, 10,
        "Subscription frames per replay burst after a reconnect. Default 50; checked at "
        "connect: at least 1."),
    row("reconnect_jitter", "reconnect_jitter", None, "mode", "full", "none",
        "Jitter of every reconnect delay: \"full\" or \"none\" (any letter case; read back "
        "in lower case). Default \"full\"."),
    row("market_data_host", "market_data_host", None, "host", BUILD, "md.example.test",
        "The market-data host. Setting it installs an explicit host override, which wins "
        "over the environment's host; reading gives the host in use. Default: the host "
        "of the market-data environment; checked at connect: not empty."),
    row("market_data_port", "u16", "c.market_data.port", "port", 443, 8443,
        "TCP port of the market-data service. Default 443; checked at connect: not 0."),
    row("market_data_environment", "market_data_environment", None, None, "PROD", None,
        "The market-data environment: \"PROD\" or \"STAGE\". Read only; chosen by the "
        "preset. Default \"PROD\"."),
    row("market_data_stream_window_size_kb", "u64", "c.market_data.stream_window_size_kb", "kb", 8192, 10,
        "Per-stream HTTP/2 flow-control window in KiB. Default 8192; a connection clamps "
        "it into 64 to 2097151."),
    row("market_data_connection_window_size_kb", "u64", "c.market_data.connection_window_size_kb", "kb",
        16384, 4096,
        "Connection HTTP/2 flow-control window in KiB. Default 16384; a connection "
        "clamps it into 64 to 2097151."),
    row("request_timeout_secs", "u64", "c.market_data.request_timeout_secs", "secs", 300, 45,
        "Default deadline of one market-data request, in seconds; a stored 0 counts as "
        "300. Default 300."),
    row("warn_on_buffered_threshold_bytes", "u64", "c.market_data.warn_on_buffered_threshold_bytes", "n",
        104857600, 0,
        "Size in bytes of a buffered response above which a warning is logged; 0 turns "
        "the warning off. Default 104857600."),
    row("max_concurrent_requests", "opt_u32", "c.market_data.max_concurrent_requests", "n", None, 8,
        "Size of the request pool; None sizes it from the account's subscription tier. "
        "Default None; 0 counts as 1."),
    row("shard_concurrency", "opt_u32", "c.market_data.shard_concurrency", "n", None, 2,
        "Cap of the concurrent sub-requests of one sharded fetch; None allows the whole "
        "request budget. Default None; 0 counts as 1."),
    row("bulk_fetch", "bulk_fetch", None, "policy", "auto", "off",
        "Sharding policy of bulk fetches: \"auto\" or \"off\" (any letter case; read back "
        "in lower case). Default \"auto\"."),
    row("retry_initial_delay_ms", "ms_duration", "c.retry.initial_delay", "ms", 250, 1500,
        "Milliseconds before the first retry of a market-data request. Default 250; "
        "checked at connect: not 0 when retry_max_attempts is above 1."),
    row("retry_max_delay_ms", "ms_duration", "c.retry.max_delay", "ms", 30000, 12000,
        "Milliseconds: cap of every retry delay. Default 30000; checked at connect: not "
        "below retry_initial_delay_ms."),
    row("retry_max_elapsed_secs", "secs_duration", "c.retry.max_elapsed", "secs", 300, 0,
        "Whole seconds from the first attempt of a request after which no retry starts; "
        "0 turns the envelope off. Default 300."),
    row("retry_max_attempts", "u32", "c.retry.max_attempts", "n", 20, 4,
        "Attempts of one market-data request, the first included; 1 = no retry. "
        "Default 20; checked at connect: at least 1."),
    row("retry_jitter", "bool", "c.retry.jitter", "jitter", True, False,
        "Full jitter on the market-data retry delays. Default True."),
    row("flatfiles_initial_backoff_secs", "secs_duration", "c.flatfiles.initial_backoff", "secs", 1, 2,
        "Whole seconds before the first retry of a flat-file download. Default 1; checked "
        "at connect: not 0 when flatfiles_max_attempts is above 1."),
    row("flatfiles_max_backoff_secs", "secs_duration", "c.flatfiles.max_backoff", "secs", 30, 20,
        "Whole seconds: cap of every flat-file retry delay. Default 30; checked at "
        "connect: not below flatfiles_initial_backoff_secs."),
    row("flatfiles_connect_timeout_secs", "u64", "c.flatfiles.connect_timeout_secs", "secs", 10, 15,
        "Seconds allowed for one flat-file host attempt to connect. Default 10; checked "
        "at connect: 1 to 300."),
    row("flatfiles_read_timeout_secs", "u64", "c.flatfiles.read_timeout_secs", "secs", 60, 90,
        "Seconds of waiting for one flat-file response frame. Default 60; checked at "
        "connect: 1 to 3600."),
    row("flatfiles_max_attempts", "u32", "c.flatfiles.max_attempts", "n", 10, 3,
        "Attempts of one flat-file download, the first included. Default 10; checked at "
        "connect: 1 to 100."),
    row("flatfiles_jitter", "bool", "c.flatfiles.jitter", "jitter", True, False,
        "Full jitter on the flat-file retry delays. Default True."),
    row("pellam_url", "str", "c.auth.pellam_url", "url", BUILD, "https://auth.example.test/identity/terminal/auth_user",
        "URL of the authentication service. Default: the production service, path "
        "/identity/terminal/auth_user."),
    row("client_type", "str", "c.auth.client_type", "client_type", BUILD, "my-tool/2.0",
        "Client type text sent with every market-data request. Default: this library's "
        "identifier."),
    row("worker_threads", "opt_u64", "c.runtime.worker_threads", "n", None, 4,
        "Worker threads of the asynchronous runtime; None = one per logical CPU, 0 "
        "counts as 1. Only the first client of the process builds the runtime, so only "
        "its value takes effect. Default None."),
]

assert len(PROPERTIES) == 50, len(PROPERTIES)
assert len({p["name"] for p in PROPERTIES}) == 50
for _p in PROPERTIES:
    assert _p["kind"] in KINDS, _p
    assert (_p["arg"] is None) == (not KINDS[_p["kind"]][2] or _p["kind"] == "reconnect_callback"), _p
