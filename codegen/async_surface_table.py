"""What AsyncClient forwards through its attribute fallback, beside the
`*_async` methods. Data only: gen_py_async_surface.py emits the C++ arrays the
fallback and its `__dir__` read.

CLIENT_ATTRIBUTES: names forwarded to the wrapped Client itself.
STREAM_LIFECYCLE: names forwarded to the wrapped Client's stream view.
"""

CLIENT_ATTRIBUTES = ("streaming", "flat_files")

STREAM_LIFECYCLE = (
    "start_streaming", "stop_streaming", "shutdown", "reconnect", "is_streaming", "is_authenticated",
    "subscribe", "subscribe_many", "unsubscribe", "unsubscribe_many", "active_subscriptions",
    "active_full_subscriptions", "dropped_event_count", "ring_occupancy", "ring_capacity", "panic_count",
    "millis_since_last_event", "last_event_received_at_unix_nanos", "last_connected_addr", "await_drain",
    "batches",
)
