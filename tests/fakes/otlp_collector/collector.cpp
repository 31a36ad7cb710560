// otlp_collector --port-file FILE --out FILE [--status CODE] [--delay-ms N]
//
// Listens on 127.0.0.1 (a free port, written to --port-file once bound),
// decodes each POSTed ExportTraceServiceRequest and appends one JSON line per
// span to --out. --status sets the HTTP status answered; --delay-ms holds
// each answer back (a slow collector). Runs until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "otlp_trace.pb.h"

namespace {

// Lowercase hex, two digits per byte with the high nibble first (byte 0xAB gives "ab"). Empty
// input gives "", so an absent parent span id prints as an empty string.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Maps the four scalar kinds to JSON. Any other kind, including an unset value, becomes an object
// naming its numeric case.
nlohmann::ordered_json value_json(const otlp_fake::AnyValue& v) {
  switch (v.value_case()) {
    case otlp_fake::AnyValue::kStringValue: return v.string_value();
    case otlp_fake::AnyValue::kBoolValue: return v.bool_value();
    case otlp_fake::AnyValue::kIntValue: return v.int_value();
    case otlp_fake::AnyValue::kDoubleValue: return v.double_value();
    default: return {{"unsupported", static_cast<int>(v.value_case())}};
  }
}

// ordered_json keeps keys in the order first sent. For a repeated key, the last value wins and the
// duplicate marker is added beside it.
nlohmann::ordered_json attributes_json(const google::protobuf::RepeatedPtrField<otlp_fake::KeyValue>& kvs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& kv : kvs) {
    // A repeated key is a fault of the sender; make it visible.
    if (out.contains(kv.key())) out["duplicate:" + kv.key()] = true;
    out[kv.key()] = value_json(kv.value());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file, out_file;
  int status = 200;
  int delay_ms = 0;
  // Flags are read in pairs; atoi turns a non-numeric --status or --delay-ms into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port-file") port_file = argv[i + 1];
    else if (a == "--out") out_file = argv[i + 1];
    else if (a == "--status") status = std::atoi(argv[i + 1]);
    else if (a == "--delay-ms") delay_ms = std::atoi(argv[i + 1]);
  }
  if (port_file.empty() || out_file.empty()) {
    std::fprintf(stderr, "usage: otlp_collector --port-file FILE --out FILE [--status N] [--delay-ms N]\n");
    return 2;
  }

  std::mutex out_mu;
  httplib::Server server;
  // Handles a POST to any path. Lines for the whole request are built first and appended in one
  // write.
  server.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    nlohmann::ordered_json base;
    base["path"] = req.path;
    base["content_type"] = req.get_header_value("Content-Type");
    // The body arrives already inflated; the header tells how it was sent.
    base["content_encoding"] = req.get_header_value("Content-Encoding");
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // Only headers beginning with "x-" or "X-" are copied into each line.
    for (const auto& [name, value] : req.headers)
      if (name.rfind("x-", 0) == 0 || name.rfind("X-", 0) == 0) extra[name] = value;
    base["headers"] = extra;
    std::string lines;
    otlp_fake::ExportTraceServiceRequest msg;
    // An undecodable body writes a single error line and is answered with 400, whatever --status
    // says.
    if (!msg.ParseFromString(req.body)) {
      base["error"] = "undecodable request";
      lines = base.dump() + "\n";
      res.status = 400;
    } else {
      for (const auto& rs : msg.resource_spans()) {
        for (const auto& ss : rs.scope_spans()) {
          for (const auto& sp : ss.spans()) {
            // Each span line copies the request fields, then adds its resource, scope and span
            // data, with ids in hex.
            nlohmann::ordered_json j = base;
            j["resource"] = attributes_json(rs.resource().attributes());
            j["scope"] = ss.scope().name();
            j["name"] = sp.name();
            j["trace_id"] = hex(sp.trace_id());
            j["span_id"] = hex(sp.span_id());
            j["parent_span_id"] = hex(sp.parent_span_id());
            j["kind"] = sp.kind();
            j["start"] = sp.start_time_unix_nano();
            j["end"] = sp.end_time_unix_nano();
            j["attributes"] = attributes_json(sp.attributes());
            nlohmann::ordered_json events = nlohmann::ordered_json::array();
            for (const auto& e : sp.events())
              events.push_back({{"name", e.name()}, {"time", e.time_unix_nano()},
                                {"attributes", attributes_json(e.attributes())}});
            j["events"] = events;
            j["dropped_events"] = sp.dropped_events_count();
            lines += j.dump() + "\n";
          }
        }
      }
      // --status applies only to decodable requests; a request with no spans writes nothing yet
      // still gets this status.
      res.status = status;
    }
    {
      std::lock_guard lock(out_mu);
      // The file is reopened in append mode on each request; the lock keeps lines from concurrent
      // handler threads from interleaving.
      std::ofstream(out_file, std::ios::app) << lines;
    }
    // The delay comes after the write, so the lines are already in the file before the slow answer
    // is sent.
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // The body is always an empty ExportTraceServiceResponse, even alongside a 400 or another
    // --status.
    otlp_fake::ExportTraceServiceResponse answer;
    res.set_content(answer.SerializeAsString(), "application/x-protobuf");
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::perror("bind");
    return 1;
  }
  {
    // Writing to a temporary file and renaming it means a reader polling the port file sees either
    // no file or the complete port.
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  // Exits 0 only if listen_after_bind reports success.
  return server.listen_after_bind() ? 0 : 1;
}
