// A gRPC C++ server that replays pre-encoded response messages: the fast
// peer of the benchmarks (a Python server cannot feed a client fast enough to
// measure it) and an independent gRPC implementation for the interop tests.
//
//   grpc_cpp_server [--messages FILE] [--repeat N] [--status CODE]
//                   [--message TEXT] [--retry-seconds S] [--retry-nanos NS]
//
// FILE holds the messages, each prefixed by its length as a 4-byte
// little-endian integer (the format bench/decode_bench.py and
// tests/peers/fixtures.py write). They are read once into memory and sent as
// they are, never parsed or re-encoded, so what goes on the wire is exactly
// the file's bytes. Every call of every server-streaming method of
// BetaEndpoints.BetaOrvalisTerminal (the method list comes from the generated
// schema) reads its one request, gets the file's messages in order (the whole
// list N times over with --repeat, default 1), then the final status:
// CODE (default 0, OK) with TEXT, and with --retry-seconds a
// google.rpc.RetryInfo of S seconds and NS nanoseconds in the status details
// (grpc-status-details-bin). Any other method is answered UNIMPLEMENTED.
//
// Listens on 127.0.0.1 on a port the system picks and prints one line
// {"event": "ready", "port": N} on stdout once it accepts calls, like the
// Python peers. Runs until killed.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "beta_endpoints.pb.h"

namespace {

struct Options {
  std::string messages_path;
  std::uint64_t repeat = 1;
  int status = 0;
  std::string message;
  std::optional<std::int64_t> retry_seconds;
  std::int32_t retry_nanos = 0;
};

// What every call gets. Immutable once the server starts, so the calls share
// it without a lock.
struct Script {
  std::string storage;                         // the file's bytes; the slices point into it
  std::vector<grpc::ByteBuffer> messages;      // one buffer per message, over `storage`
  std::uint64_t repeat = 1;
  grpc::Status final_status;
  std::set<std::string, std::less<>> methods;  // "/package.Service/Method"
};

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_bytes_field(std::string& out, std::uint32_t number, std::string_view body) {
  put_varint(out, (std::uint64_t{number} << 3) | 2);
  put_varint(out, body.size());
  out.append(body);
}

// google.rpc.Status {code = 1, message = 2, details = 3 (Any)} with one
// google.rpc.RetryInfo {retry_delay = 1 (Duration)}. The two googleapis
// messages are written field by field (their schema is not packaged); the
// well-known Duration and Any come from the protobuf library.
std::string retry_status_details(int code, const std::string& message, std::int64_t seconds,
                                 std::int32_t nanos) {
  google::protobuf::Duration delay;
  delay.set_seconds(seconds);
  delay.set_nanos(nanos);
  std::string retry_info;
  put_bytes_field(retry_info, 1, delay.SerializeAsString());
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/google.rpc.RetryInfo");
  any.set_value(retry_info);
  std::string status;
  if (code != 0) {
    put_varint(status, 1 << 3);
    // int32 on the wire: a negative value is sign-extended to 64 bits.
    put_varint(status, static_cast<std::uint64_t>(static_cast<std::int64_t>(code)));
  }
  if (!message.empty()) put_bytes_field(status, 2, message);
  put_bytes_field(status, 3, any.SerializeAsString());
  return status;
}

bool load_messages(const std::string& path, Script& script) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "grpc_cpp_server: cannot open %s\n", path.c_str());
    return false;
  }
  script.storage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const std::string& s = script.storage;
  std::size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 4) {
      std::fprintf(stderr, "grpc_cpp_server: %s: truncated length prefix at byte %zu\n", path.c_str(), at);
      return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    const std::size_t len = std::size_t{p[0]} | std::size_t{p[1]} << 8 | std::size_t{p[2]} << 16 |
                            std::size_t{p[3]} << 24;
    at += 4;
    if (len > s.size() - at) {
      std::fprintf(stderr, "grpc_cpp_server: %s: message of %zu bytes past the end at byte %zu\n", path.c_str(), len,
                   at);
      return false;
    }
    // A static slice borrows the bytes: the storage outlives the server, so
    // sending a message never copies or reference-counts its payload.
    grpc::Slice slice(s.data() + at, len, grpc::Slice::STATIC_SLICE);
    script.messages.emplace_back(&slice, 1);
    at += len;
  }
  return true;
}

// The server-streaming methods of the service, from the descriptor the
// generated code registers.
std::set<std::string, std::less<>> streaming_methods() {
  std::set<std::string, std::less<>> out;
  const auto* file = BetaEndpoints::ResponseData::descriptor()->file();
  const auto* service = file->FindServiceByName("BetaOrvalisTerminal");
  if (service == nullptr) return out;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (m->server_streaming() && !m->client_streaming()) out.insert("/" + service->full_name() + "/" + m->name());
  }
  return out;
}

// One call: read the request, write the messages one at a time (each write
// starts when the previous one is done, as the callback API requires), then
// finish with the script's status. A failed write means the client went away.
class Replay final : public grpc::ServerGenericBidiReactor {
 public:
  Replay(const grpc::GenericCallbackServerContext& ctx, const Script& script) : script_(script) {
    if (!script_.methods.contains(ctx.method())) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx.method()));
      return;
    }
    total_ = script_.messages.size() * script_.repeat;
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    write_next();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    write_next();
  }

  void OnDone() override { delete this; }

 private:
  void write_next() {
    if (sent_ == total_) {
      Finish(script_.final_status);
      return;
    }
    const grpc::ByteBuffer& next = script_.messages[sent_ % script_.messages.size()];
    ++sent_;
    StartWrite(&next);
  }

  const Script& script_;
  grpc::ByteBuffer request_;
  std::uint64_t total_ = 0;
  std::uint64_t sent_ = 0;
};

class ReplayService final : public grpc::CallbackGenericService {
 public:
  explicit ReplayService(const Script& script) : script_(script) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Replay(*ctx, script_);
  }

 private:
  const Script& script_;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view key = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[i + 1];
    if (key == "--messages") {
      o.messages_path = value;
    } else if (key == "--repeat") {
      o.repeat = std::strtoull(value, nullptr, 10);
    } else if (key == "--status") {
      o.status = std::atoi(value);
    } else if (key == "--message") {
      o.message = value;
    } else if (key == "--retry-seconds") {
      o.retry_seconds = std::strtoll(value, nullptr, 10);
    } else if (key == "--retry-nanos") {
      o.retry_nanos = static_cast<std::int32_t>(std::strtol(value, nullptr, 10));
    } else {
      return std::nullopt;
    }
  }
  if (o.status < 0 || o.status > 16) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: grpc_cpp_server [--messages FILE] [--repeat N] [--status CODE] [--message TEXT]"
                 " [--retry-seconds S] [--retry-nanos NS]\n");
    return 2;
  }
  Script script;
  script.repeat = options->repeat;
  if (!options->messages_path.empty() && !load_messages(options->messages_path, script)) return 1;
  const auto code = static_cast<grpc::StatusCode>(options->status);
  if (options->retry_seconds) {
    script.final_status = grpc::Status(
        code, options->message,
        retry_status_details(options->status, options->message, *options->retry_seconds, options->retry_nanos));
  } else {
    script.final_status = grpc::Status(code, options->message);
  }
  script.methods = streaming_methods();
  if (script.methods.empty()) {
    std::fprintf(stderr, "grpc_cpp_server: the schema has no streaming method of BetaOrvalisTerminal\n");
    return 1;
  }

  ReplayService service(script);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  builder.SetMaxSendMessageSize(-1);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "grpc_cpp_server: could not listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("{\"event\": \"ready\", \"port\": %d}\n", port);
  std::fflush(stdout);
  server->Wait();
  return 0;
}
