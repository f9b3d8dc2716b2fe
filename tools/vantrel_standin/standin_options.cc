#include "tools/vantrel_standin/standin_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <set>

namespace zelbo::tolm::tools::vantrel_standin {

namespace {

bool ParseUint(std::string_view text, uint32_t max, uint32_t* out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool PlainElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // Printable ASCII: the name travels as protobuf text and heads every path.
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == ':') return false;
  }
  return true;
}

}  // namespace

FsSpec DefaultFs() { return FsSpec{"standin_meta", 1, 1}; }

std::string ParseFsSpec(std::string_view text, FsSpec* params) {
  const size_t second = text.rfind(':');
  const size_t first =
      second == std::string_view::npos || second == 0 ? std::string_view::npos : text.rfind(':', second - 1);
  if (first == std::string_view::npos) return "fs: '" + std::string(text) + "' is not NAME:ID:POOL";
  FsSpec s;
  s.name = std::string(text.substr(0, first));
  if (!PlainElement(s.name)) {
    return "fs: name '" + s.name + "' must be one plain path element (printable, no '/' or ':')";
  }
  if (!ParseUint(text.substr(first + 1, second - first - 1), 65535, &s.id) || s.id == 0) {
    return "fs: id of '" + std::string(text) + "' must lie in 1-65535";
  }
  if (!ParseUint(text.substr(second + 1), 255, &s.pool) || s.pool == 0) {
    return "fs: pool of '" + std::string(text) + "' must lie in 1-255";
  }
  *params = std::move(s);
  return "";
}

bool ParseListen(std::string_view text, common::ServerAddress* address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string ip(text.substr(0, colon));
  uint32_t port = 0;
  if (!ParseUint(text.substr(colon + 1), 65535, &port)) return false;
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  *address = common::ServerAddress::FromHost(ntohl(a.s_addr), static_cast<uint16_t>(port));
  return true;
}

std::string CheckOptions(const StandinFsOptions& o) {
  common::ServerAddress listen;
  if (!ParseListen(o.listen, &listen)) return "listen: '" + o.listen + "' is not ip:port";
  // The map names this address to clients: it must be one they can dial.
  if (listen.ip() == 0) return "listen: " + o.listen + " is no address a client can reach; name the interface";
  if ((listen.ip() >> 24) != 127 && !o.allow_remote) {
    return "listen: " + o.listen + " is not a loopback address; the stand-in authenticates nobody (--allow_remote)";
  }
  const int tls = !o.tls_cert.empty() + !o.tls_key.empty() + !o.tls_ca.empty();
  if (tls != 0 && tls != 3) return "tls: give all of --tls_cert, --tls_key and --tls_ca, or none";
  if (o.file_systems.empty()) return "fs: no file system to serve";
  std::set<std::string> names;
  std::set<uint32_t> ids;
  for (const FsSpec& f : o.file_systems) {
    FsSpec checked;
    const std::string text = f.name + ":" + std::to_string(f.id) + ":" + std::to_string(f.pool);
    if (std::string why = ParseFsSpec(text, &checked); !why.empty() || !(checked == f)) {
      return why.empty() ? "fs: '" + text + "' is not NAME:ID:POOL" : why;
    }
    if (!names.insert(f.name).second) return "fs: name " + f.name + " given twice";
    if (!ids.insert(f.id).second) return "fs: id " + std::to_string(f.id) + " given twice";
  }
  if (o.break_silent_ms < 0) return "break_silent_ms: " + std::to_string(o.break_silent_ms) + " is below 0";
  if (o.lease_s == 0 || o.lease_s > kMaxLeaseSeconds) {
    return "lease_s: " + std::to_string(o.lease_s) + " must lie in 1-" + std::to_string(kMaxLeaseSeconds);
  }
  if (o.journal_fold_bytes <= 0) return "journal_fold_bytes: must be above 0";
  if (o.free_retry_ms <= 0) return "free_retry_ms: must be above 0";
  return "";
}

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  for (unsigned char c : text.substr(0, max)) {
    if (c < 0x20 || c > 0x7e || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace zelbo::tolm::tools::vantrel_standin
