// native.node, the server's few helpers that Node.js has no call for:
//
//   ownerOf(family, peerAddress, peerPort, localAddress, localPort)
//     the owner of the other end of a loopback TCP connection, asked of the kernel by the
//     connection's exact addresses (sock_diag over netlink); reading /proc/net/tcp instead walks
//     the kernel's whole connection hash, milliseconds on a machine with much memory.
//     family 4 or 6, addresses as 4 or 16 bytes (Buffer), ports numbers; returns { uid, state }
//     of the socket whose own end is peer and whose far end is local, or null when the kernel
//     has no such socket; throws when netlink cannot be asked.
//   trim()
//     gives the memory that malloc holds free back to the system (malloc_trim), after work that
//     freed much of it in several threads' arenas.
#include <node_api.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

struct Owner {
  uint32_t uid;
  uint8_t state;
};

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 diag;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Failure {
  std::string what;
};

// One exact lookup; nullopt when the kernel answers that there is no such socket.
std::optional<Owner> lookup(uint8_t family, const uint8_t* peer, uint16_t peer_port, const uint8_t* local,
                            uint16_t local_port, size_t address_bytes) {
  Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) throw Failure{std::string("socket: ") + std::strerror(errno)};

  Request req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.header.nlmsg_seq = 1;
  req.diag.sdiag_family = family;
  req.diag.sdiag_protocol = IPPROTO_TCP;
  req.diag.idiag_states = ~0U;
  req.diag.id.idiag_sport = htons(peer_port);
  req.diag.id.idiag_dport = htons(local_port);
  std::memcpy(req.diag.id.idiag_src, peer, address_bytes);
  std::memcpy(req.diag.id.idiag_dst, local, address_bytes);
  req.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    throw Failure{std::string("sendto: ") + std::strerror(errno)};
  }
  // The answer is one message: the socket, or an error (ENOENT: none).
  alignas(nlmsghdr) std::array<uint8_t, 8192> buf{};
  ssize_t n;
  do {
    n = recv(fd.get(), buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Failure{std::string("recv: ") + std::strerror(errno)};
  const auto got = static_cast<size_t>(n);
  nlmsghdr header{};
  if (got < sizeof header) throw Failure{"short answer"};
  std::memcpy(&header, buf.data(), sizeof header);
  if (header.nlmsg_len > got || header.nlmsg_len < sizeof header) throw Failure{"malformed answer"};
  const size_t body = NLMSG_ALIGN(sizeof header);
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr err{};
    if (header.nlmsg_len < body + sizeof err) throw Failure{"malformed error"};
    std::memcpy(&err, buf.data() + body, sizeof err);
    if (err.error == -ENOENT) return std::nullopt;
    throw Failure{std::string("sock_diag: ") + std::strerror(-err.error)};
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) throw Failure{"unexpected answer"};
  inet_diag_msg msg{};
  if (header.nlmsg_len < body + sizeof msg) throw Failure{"malformed socket"};
  std::memcpy(&msg, buf.data() + body, sizeof msg);
  // The kernel falls back to a listening socket of the port: only the connection itself counts.
  if (msg.id.idiag_sport != req.diag.id.idiag_sport || msg.id.idiag_dport != req.diag.id.idiag_dport ||
      std::memcmp(msg.id.idiag_src, peer, address_bytes) != 0 ||
      std::memcmp(msg.id.idiag_dst, local, address_bytes) != 0) {
    return std::nullopt;
  }
  return Owner{msg.idiag_uid, msg.idiag_state};
}

napi_value fail(napi_env env, const char* what) {
  napi_throw_error(env, nullptr, what);
  return nullptr;
}

bool address(napi_env env, napi_value value, size_t want, const uint8_t** out) {
  bool is_buffer = false;
  if (napi_is_buffer(env, value, &is_buffer) != napi_ok || !is_buffer) return false;
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_buffer_info(env, value, &data, &length) != napi_ok || length != want) return false;
  *out = static_cast<const uint8_t*>(data);
  return true;
}

bool port(napi_env env, napi_value value, uint16_t* out) {
  uint32_t p = 0;
  if (napi_get_value_uint32(env, value, &p) != napi_ok || p == 0 || p > 65535) return false;
  *out = static_cast<uint16_t>(p);
  return true;
}

napi_value owner_of(napi_env env, napi_callback_info info) {
  size_t argc = 5;
  std::array<napi_value, 5> argv{};
  if (napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr) != napi_ok || argc != 5) {
    return fail(env, "ownerOf(family, peerAddress, peerPort, localAddress, localPort)");
  }
  uint32_t family = 0;
  if (napi_get_value_uint32(env, argv[0], &family) != napi_ok || (family != 4 && family != 6)) {
    return fail(env, "family: 4 or 6");
  }
  const size_t bytes = family == 4 ? 4 : 16;
  const uint8_t* peer = nullptr;
  const uint8_t* local = nullptr;
  uint16_t peer_port = 0;
  uint16_t local_port = 0;
  if (!address(env, argv[1], bytes, &peer) || !address(env, argv[3], bytes, &local) ||
      !port(env, argv[2], &peer_port) || !port(env, argv[4], &local_port)) {
    return fail(env, "addresses: Buffers of 4 or 16 bytes; ports: 1 to 65535");
  }
  std::optional<Owner> owner;
  try {
    owner = lookup(family == 4 ? AF_INET : AF_INET6, peer, peer_port, local, local_port, bytes);
  } catch (const Failure& f) {
    return fail(env, f.what.c_str());
  }
  napi_value result = nullptr;
  if (!owner) {
    napi_get_null(env, &result);
    return result;
  }
  napi_value uid = nullptr;
  napi_value state = nullptr;
  napi_create_object(env, &result);
  napi_create_uint32(env, owner->uid, &uid);
  napi_create_uint32(env, owner->state, &state);
  napi_set_named_property(env, result, "uid", uid);
  napi_set_named_property(env, result, "state", state);
  return result;
}

napi_value trim(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  napi_get_boolean(env, malloc_trim(0) != 0, &result);
  return result;
}

napi_value init(napi_env env, napi_value exports) {
  napi_value fn = nullptr;
  if (napi_create_function(env, "ownerOf", NAPI_AUTO_LENGTH, owner_of, nullptr, &fn) != napi_ok) return nullptr;
  napi_set_named_property(env, exports, "ownerOf", fn);
  if (napi_create_function(env, "trim", NAPI_AUTO_LENGTH, trim, nullptr, &fn) != napi_ok) return nullptr;
  napi_set_named_property(env, exports, "trim", fn);
  return exports;
}

}  // namespace

NAPI_MODULE_INIT() { return init(env, exports); }
