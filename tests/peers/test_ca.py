"""Makes a throw-away certificate authority and a server certificate for the
TLS tests of the gRPC transport.

Usage: test_ca.py <directory> <server name>...

Writes ca.pem (the authority's certificate), server.pem (the server's chain)
and server.key, then prints {"event": "ready"}.
"""
import json
import pathlib
import sys

import trustme


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    names = sys.argv[2:] or ["localhost", "127.0.0.1"]
    ca = trustme.CA()
    cert = ca.issue_cert(*names)
    ca.cert_pem.write_to_path(str(out / "ca.pem"))
    cert.private_key_pem.write_to_path(str(out / "server.key"))
    with open(out / "server.pem", "wb") as f:
        for blob in cert.cert_chain_pems:
            f.write(blob.bytes())
    print(json.dumps({"event": "ready"}), flush=True)


if __name__ == "__main__":
    main()
