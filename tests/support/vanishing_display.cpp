/*
 * Plays a minimal X server on a thread of its own: it answers the setup and the few requests
 * needed to open a display, and hangs up at the chosen moment. serve() polls a stop event, the
 * listener and the open connections; the bytes it reads gather per connection until they form
 * whole requests, which are then answered one by one. The connections belong to that thread alone,
 * and the destructor wakes and joins it before the members go away.
 */
#include "support/vanishing_display.h"

#include "support/silent_display.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <vector>

namespace support {

namespace {

// The extensions QueryExtension knows: major opcode, first event, first error.
struct Extension {
  std::uint8_t opcode, firstEvent, firstError;
};
const std::map<std::string, Extension>& extensions() {
  static const std::map<std::string, Extension> known{
      {"Generic Event Extension", {128, 0, 0}},
      {"XInputExtension", {131, 66, 129}},
      {"XTEST", {132, 0, 0}},
      {"RANDR", {140, 89, 147}},
  };
  return known;
}
// Must equal the opcode the table above gives this extension, because the version request is
// recognised by it.
constexpr std::uint8_t kGenericEventOpcode = 128;
constexpr std::uint8_t kReply = 1;

// Core requests by opcode.
constexpr std::uint8_t kInternAtom = 16, kGetProperty = 20, kGetInputFocus = 43, kQueryExtension = 98;
// Requests without a reply that a client sends while it opens a display.
bool withoutReply(std::uint8_t opcode) {
  // A request missing from this list counts as one that expects a reply, so it can trigger a
  // hang-up.
  return opcode == 2 /* ChangeWindowAttributes */ || opcode == 55 /* CreateGC */ || opcode == 56 /* ChangeGC */ ||
         opcode == 60 /* FreeGC */ || opcode == 127 /* NoOperation */;
}

// Rounds up to a multiple of four, as the X protocol pads its variable-length data: 5 becomes 8,
// and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
// Reads the low byte first. The caller must have checked that `at` + 1 lies inside `bytes`.
std::uint16_t card16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Little-endian wire bytes, as the client asked for with 'l'.
class Wire {
 public:
  Wire& u8(unsigned v) { bytes_.push_back(static_cast<char>(v)); return *this; }
  Wire& u16(unsigned v) { return u8(v & 0xff).u8(v >> 8 & 0xff); }
  Wire& u32(std::uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  Wire& text(const std::string& s) {
    bytes_ += s;
    // Pads the whole buffer, not just the text, so the text has to start at a multiple of four. In
    // setupReply() it follows 32 bytes, and its 11 characters grow to 12.
    bytes_.resize(padded(bytes_.size()), '\0');
    return *this;
  }
  Wire& zeros(std::size_t n) { bytes_.append(n, '\0'); return *this; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string setupReply() {
  Wire body;
  body.u32(0).u32(0x00400000).u32(0x001fffff).u32(256);  // release, id base and mask, motion buffer
  const std::string vendor = "Vantle test";
  body.u16(static_cast<unsigned>(vendor.size())).u16(65535);  // vendor length, largest request
  body.u8(1).u8(2).u8(0).u8(0).u8(32).u8(32).u8(8).u8(255).zeros(4);  // screens, formats, orders, keycodes
  body.text(vendor);
  body.u8(1).u8(1).u8(32).zeros(5);    // depth 1
  body.u8(24).u8(32).u8(32).zeros(5);  // depth 24
  // The screen: root, colormap, white, black, event masks, size in pixels and
  // millimetres, colormaps, root visual, backing store, save unders, depth.
  body.u32(0x100).u32(0x20).u32(0xffffff).u32(0).u32(0).u16(1024).u16(768).u16(270).u16(203).u16(1).u16(1);
  body.u32(0x21).u8(0).u8(0).u8(24).u8(1);
  body.u8(24).u8(0).u16(1).zeros(4);  // its one depth, with one visual
  body.u32(0x21).u8(4).u8(8).u16(256).u32(0xff0000).u32(0x00ff00).u32(0x0000ff).zeros(4);  // TrueColor
  Wire whole;
  // The last field counts the body in units of four bytes: its 132 bytes give 33. The client reads
  // exactly that much, so a field added above must keep the body a multiple of four.
  whole.u8(1).u8(0).u16(11).u16(0).u16(static_cast<unsigned>(body.bytes().size() / 4));
  return whole.bytes() + body.bytes();
}

struct Connection {
  foundation::UniqueFd fd;
  std::string input;
  bool setUp = false;
  bool hungUp = false;
  std::uint16_t sequence = 0;
};

// Goes on after partial writes. MSG_NOSIGNAL turns a vanished client into an error instead of a
// SIGPIPE that would end the test program; the rest is then dropped, and serve() handles the
// closed connection when it next reads.
void send(Connection& connection, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(connection.fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The 32 bytes of a reply whose first data byte is `data`, followed by `rest`.
std::string reply(const Connection& connection, unsigned data, const Wire& rest) {
  Wire head;
  // The sequence number ties the reply to its request, and the zero says that no data follows the
  // 32 bytes. The head takes 8 of them, so `rest` may hold at most 24 before the resize cuts it.
  head.u8(kReply).u8(data).u16(connection.sequence).u32(0);
  std::string out = head.bytes() + rest.bytes();
  out.resize(32, '\0');
  return out;
}

}  // namespace

VanishingDisplay::VanishingDisplay(HangUp when)
    : when_(when), listener_(listenAtFreeDisplayPort(name_)), stop_(::eventfd(0, EFD_CLOEXEC)) {
  // Started last, once the listener and the stop event exist. Without a listener there is no
  // thread, which the destructor recognises by joinable().
  if (listener_) thread_ = std::thread([this] { serve(); });
}

VanishingDisplay::~VanishingDisplay() {
  if (!thread_.joinable()) return;
  // An eventfd takes writes of 8 bytes. The count stays readable, so the thread sees it even if it
  // was not inside poll() at that moment.
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void VanishingDisplay::serve() {
  std::vector<Connection> connections;
  // Shuts only the sending side, so the client gets what was already sent and then end of file.
  // The descriptor stays open, and what the client still writes is read and dropped.
  const auto hangUp = [this](Connection& connection) {
    connection.hungUp = true;
    connection.input.clear();
    ++hangUps_;  // before the client can see the hang-up and ask how many there were
    ::shutdown(connection.fd.get(), SHUT_WR);
  };
  const auto handle = [&](Connection& connection, const std::string& request) {
    const auto opcode = static_cast<std::uint8_t>(request[0]);
    // Comes before the hang-up test, so that atFirstReply acts on the first request that expects
    // an answer.
    if (withoutReply(opcode)) return;
    // The second byte of an extension request is its minor opcode; 0 asks for the version here.
    const bool version = opcode == kGenericEventOpcode && request[1] == 0;
    if (when_ == HangUp::atFirstReply || (version && when_ == HangUp::atGenericEventVersion))
      return hangUp(connection);
    Wire rest;
    if (version) {
      send(connection, reply(connection, 0, rest.u16(1).u16(0)));
    } else if (opcode == kQueryExtension && request.size() >= 8) {
      // The name's length is at byte 4 and the name starts at byte 8; substr() stops at the
      // request's end if the length claims more. An unknown name is answered with "not present"
      // and zeros.
      const auto found = extensions().find(request.substr(8, card16(request, 4)));
      const Extension extension = found != extensions().end() ? found->second : Extension{0, 0, 0};
      rest.u8(found != extensions().end()).u8(extension.opcode).u8(extension.firstEvent).u8(extension.firstError);
      send(connection, reply(connection, 0, rest));
    } else if (opcode == kGetProperty) {
      send(connection, reply(connection, 0, rest.u32(0).u32(0).u32(0)));  // no such property
    } else if (opcode == kGetInputFocus) {
      send(connection, reply(connection, 1, rest.u32(1)));  // focus on the pointer's window
    } else if (opcode == kInternAtom) {
      // Numbered by request: request 5 gets atom 0x205. The same name asked for twice gets two
      // different atoms.
      send(connection, reply(connection, 0, rest.u32(0x200u + connection.sequence)));
    } else {
      // A request that has no answer here ends the connection, so the client sees end of file
      // instead of waiting for a reply.
      hangUp(connection);
    }
  };
  const auto take = [&](Connection& connection) {
    if (!connection.setUp) {
      if (connection.input.size() < 12) return;
      // The prefix is followed by the authorisation name and data, each padded. Lengths of 18 and
      // 16 make 12 + 20 + 16 = 48 bytes, and nothing is taken until all have arrived.
      const std::size_t whole = 12 + padded(card16(connection.input, 6)) + padded(card16(connection.input, 8));
      if (connection.input.size() < whole) return;
      if (connection.input[0] != 'l') return hangUp(connection);
      connection.input.erase(0, whole);
      connection.setUp = true;
      send(connection, setupReply());
    }
    // One read may bring several requests or only part of one; an unfinished request stays in
    // `input` for the next read.
    while (!connection.hungUp && connection.input.size() >= 4) {
      const std::size_t length = std::size_t{card16(connection.input, 2)} * 4;
      if (length == 0) return hangUp(connection);  // a big request: never offered
      if (connection.input.size() < length) return;
      const std::string request = connection.input.substr(0, length);
      connection.input.erase(0, length);
      // Counted before the answer, which carries this number, and also for requests without a
      // reply, because the client counts those too. The first request after the setup is number 1.
      ++connection.sequence;
      handle(connection, request);
    }
  };
  for (;;) {
    // Rebuilt each round because the connections change. The stop event and the listener come
    // first, so connection i is at index i + 2.
    std::vector<pollfd> fds{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const Connection& connection : connections) fds.push_back({connection.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    // Runs backwards so that erasing one connection does not shift those still to be visited away
    // from their poll entries. New connections are accepted after the loop for the same reason:
    // they have no entry yet.
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (fds[i + 2].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(connections[i].fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (connections[i].hungUp) continue;
      connections[i].input.append(buffer, static_cast<std::size_t>(got));
      take(connections[i]);
    }
    if (fds[1].revents & POLLIN) {
      Connection connection;
      connection.fd.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.fd) connections.push_back(std::move(connection));
    }
  }
}

}  // namespace support
