"""What AsyncClient forwards through its attribute fallback, beside the
`*_async` methods. Data only: gen_py_async_surface.py emits the C++ arrays the
fallback and its `__dir__` read, and stub_async_client.py declares the same
names in the stubs, typed like their targets.

ASYNC_TARGETS: the classes an `*_async` name is looked up on, in this order
(the market-data view, the flat-file namespace, then the wrapped Client).
CLIENT_ATTRIBUTES: names forwarded to the wrapped Client itself.
STREAM_LIFECYCLE: names forwarded to the wrapped Client's stream view.
"""

ASYNC_TARGETS = ("MarketDataView", "FlatFilesNamespace", "Client")

CLIENT_ATTRIBUTES = ("streaming", "flat_files")

STREAM_LIFECYCLE = (
    "start_streaming", "stop_streaming", "shutdown", "reconnect", "is_streaming", "is_authenticated",
    "subscribe", "subscribe_many", "unsubscribe", "unsubscribe_many", "active_subscriptions",
    "active_full_subscriptions", "dropped_event_count", "ring_occupancy", "ring_capacity", "panic_count",
    "millis_since_last_event", "last_event_received_at_unix_nanos", "last_connected_addr", "await_drain",
    "batches",
)
