/*
 * Serves one debugger at a time over a loopback TCP socket and turns its packets into operations
 * on the target, the core's debug control and the reverse history. before_run() belongs ahead of
 * each stretch of simulation: it services the socket and blocks while the core is held;
 * after_run() then takes the reason the stretch ended. held_ keeps the core from running,
 * waiting_stop_ records that a resume is still owed a stop reply, and last_stop_ is what '?'
 * repeats. Dropping the client removes its points and releases the core; only killed_ makes the
 * run end.
 */
#include "gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kernel/text_in.h"

namespace sim::gdb {
namespace {

constexpr std::size_t kMaxPayload = 0x4000;  // what qSupported offers as PacketSize
// 4096 bytes become 8192 hex digits, half of kMaxPayload.
constexpr std::size_t kMaxMemory = 0x1000;   // bytes per memory read (hex doubles them)
constexpr unsigned kMaxBadInRow = 16;        // then the client is not speaking the protocol
constexpr unsigned kMaxResends = 3;          // of one reply the debugger refuses
constexpr int kSendTimeoutMs = 5000;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// "ADDR,LEN" (the rest after the length is returned in `rest`, from the ':' or ';').
bool parse_addr_len(std::string_view args, std::uint64_t& addr, std::uint64_t& len, std::string_view* rest) {
  const auto comma = args.find(',');
  if (comma == std::string_view::npos) return false;
  auto end = args.find_first_of(":;", comma + 1);
  if (end == std::string_view::npos) end = args.size();
  const auto a = parse_hex(args.substr(0, comma));
  const auto l = parse_hex(args.substr(comma + 1, end - comma - 1));
  // Both values must fit 32 bits, so the callers' casts lose nothing, and the outputs are written
  // only on success. "20000000,4:0102" gives 0x20000000, 4 and the rest ":0102".
  if (!a || !l || *a > 0xFFFF'FFFFull || *l > 0xFFFF'FFFFull) return false;
  addr = *a;
  len = *l;
  if (rest) *rest = args.substr(end);
  return true;
}

const char* fault_signal(const std::string& kind) {
  if (kind == fault_kind::kUndefined || kind == fault_kind::kNoCoprocessor || kind == fault_kind::kInvalidState ||
      kind == fault_kind::kBadExcReturn)
    return "S04";                                     // SIGILL
  if (kind == fault_kind::kBreakpoint) return "S05";  // SIGTRAP
  return "S0b";                                       // SIGSEGV: the bus faults and the stacking errors
}

}  // namespace

Server::Server(Board& board, std::FILE* log)
    : board_(board), target_(board), reverse_(board), log_(log), reader_(kMaxPayload) {}

Server::~Server() {
  if (client_ >= 0) close(client_);
  if (listen_ >= 0) close(listen_);
}

void Server::say(const std::string& message) {
  // Flushed first so that text already printed to standard output comes before this line when both
  // streams end up in the same place.
  std::fflush(stdout);
  std::fprintf(log_, "boardsim: gdb: %s\n", message.c_str());
  std::fflush(log_);
}

bool Server::listen(std::uint16_t port, std::string* error) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) {
    if (error) *error = std::string("cannot open a socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  // Lets a new run bind the port while connections of the last one linger in TIME_WAIT.
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0) {
    if (error) *error = strprintf("cannot listen on 127.0.0.1:%u: %s", port, std::strerror(errno));
    return false;
  }
  socklen_t len = sizeof a;
  // With port 0 the system picks a free one; this finds out which, for port_ and the messages.
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A connection can vanish between poll() and accept4(), which would then block the simulation.
  set_nonblocking(listen_);
  return true;
}

// Waits in slices of 100 ms so that `stop` is noticed soon. The result is false when it was set
// and no debugger is attached.
bool Server::wait_for_client(const std::atomic<bool>& stop, const char* where) {
  say(strprintf("waiting for a debugger on 127.0.0.1:%u, the core held %s", port_, where));
  while (!attached() && !stop) service(100);
  return attached();
}

void Server::hold() {
  held_ = was_held_ = true;
  last_stop_ = "S05";
  // Only a resume is owed a stop reply, and exchange() makes sure it is sent once. An unasked one
  // would be taken for the answer to GDB's next packet.
  if (std::exchange(waiting_stop_, false)) send(last_stop_);
}

bool Server::before_run(const std::atomic<bool>& stop) {
  // A running core only picks up what has already arrived; a held one waits in the loop below.
  // That loop also ends when the debugger leaves, because drop_client() clears held_.
  service(0);
  while (held_ && !killed_ && !stop) service(100);
  if (attached() && !killed_ && !stop) {
    // The history grows here, between two stretches, while the board stands still. The frontier is
    // the highest instruction count noted, so after going back it lies ahead of the core.
    reverse_.note();
    board_.set_replay_frontier(reverse_.frontier());
  }
  return !killed_ && !stop;
}

bool Server::after_run(Cpu::StopReason reason) {
  // The stretch simply used up its time: the core is not held and GDB hears nothing.
  if (reason == Cpu::StopReason::TimeReached) return false;
  if (!attached()) return reason == Cpu::StopReason::Debug;  // a stop asked for before the debugger left
  if (reason == Cpu::StopReason::Halted) {
    last_stop_ = "S0b";
    say("the core is locked up (see the report above); it cannot run on");
  } else {
    last_stop_ = stop_reply();
  }
  held_ = was_held_ = true;
  if (std::exchange(waiting_stop_, false)) send(last_stop_);
  return true;
}

void Server::finish(int exit_code) {
  if (!attached()) return;
  // GDB learns the exit code only if it waits for a stop; the reply holds the low byte, so 3 gives
  // W03 and -1 gives Wff.
  if (waiting_stop_) send(strprintf("W%02x", exit_code & 0xFF));
  drop_client(nullptr);
}

// Derives the reply from the last debug event: S02 is SIGINT, for a stop that was requested. A
// watchpoint names its kind and the address, so a write to 0x20000010 gives "T05watch:20000010;".
std::string Server::stop_reply() const {
  const DebugEvent& e = board_.cpu().debugger().event();
  switch (e.kind) {
    case DebugEvent::Kind::Request: return "S02";
    case DebugEvent::Kind::Fault: return fault_signal(e.fault);
    case DebugEvent::Kind::Bkpt: return "S05";  // SIGTRAP, as a halting debug event
    case DebugEvent::Kind::Watchpoint: {
      const char* what = e.watch == WatchKind::Write ? "watch" : e.watch == WatchKind::Read ? "rwatch" : "awatch";
      return strprintf("T05%s:%08x;", what, e.address);
    }
    default: return "S05";
  }
}

// ---- Sockets

void Server::service(int timeout_ms) {
  pollfd fds[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
  // Fixed before accept_client() can change client_: a debugger accepted in this call has no entry
  // polled for it, and its first bytes wait for the next call.
  const nfds_t n = client_ >= 0 ? 2 : 1;
  if (poll(fds, n, timeout_ms) <= 0) return;
  if (fds[0].revents & POLLIN) accept_client();
  if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_client();
}

void Server::accept_client() {
  const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (attached()) {
    // One debugger at a time: the second learns why from the log of this side only.
    say("a second debugger tried to connect; refused (one at a time)");
    // Accepted and closed at once, since a connection left in the queue would make every poll()
    // return immediately.
    close(fd);
    return;
  }
  client_ = fd;
  set_nonblocking(client_);
  const int one = 1;
  // The protocol is an exchange of small packets, which would otherwise be held back to be merged.
  setsockopt(client_, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  // A fresh reader, so that half a packet from the previous debugger cannot run into the first one
  // of this debugger.
  reader_ = PacketReader(kMaxPayload);
  bad_in_row_ = 0;
  resends_ = 0;
  skipped_said_ = 0;
  // A debugger that attaches finds the core stopped, between two instructions.
  held_ = was_held_ = true;
  waiting_stop_ = false;
  last_stop_ = "S05";
  // Faults stop the core while a debugger is attached, and stop_reply() turns them into signals;
  // drop_client() switches this off again.
  board_.cpu().debugger().set_trap_faults(true);
  // GDB steps over the instruction of an ARM watchpoint itself and shows the stop after it.
  board_.cpu().debugger().set_watch_stops_before(true);
  reverse_.start();
  say(strprintf("debugger attached at simulated time %.9f s", to_seconds(board_.cpu().debugger().time())));
}

void Server::drop_client(const char* why) {
  // Makes a second call harmless: send() may already have dropped the client when finish() or
  // detach() gets here.
  if (client_ < 0) return;
  if (reader_.skipped() > skipped_said_)
    say(strprintf("%zu more byte(s) outside any packet ignored", reader_.skipped() - skipped_said_));
  close(client_);
  client_ = -1;
  board_.cpu().debugger().clear_points();
  board_.cpu().debugger().set_trap_faults(false);
  board_.cpu().debugger().set_watch_stops_before(false);
  reverse_.clear();
  board_.set_replay_frontier(0);
  // Without a debugger nobody could resume the core, so it must not stay held.
  held_ = false;
  waiting_stop_ = false;
  if (why) say(why);
}

void Server::read_client() {
  char buf[4096];
  // Reads until the socket is drained (EAGAIN). A result of 0 means the other side closed the
  // connection, and ends like a real error.
  for (;;) {
    const ssize_t got = recv(client_, buf, sizeof buf, 0);
    if (got > 0) {
      reader_.feed(std::string_view(buf, static_cast<std::size_t>(got)));
      // handle() may drop the client, so client_ is tested before each packet and again before the
      // next recv().
      while (client_ >= 0) {
        const auto in = reader_.next();
        if (!in) break;
        handle(*in);
      }
      if (client_ < 0) return;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got < 0 && errno == EINTR) continue;
    drop_client(reader_.mid_packet() ? "the debugger disconnected in the middle of a packet; the run goes on"
                                     : "the debugger disconnected; the run goes on");
    return;
  }
  // Said once a client; what follows is summed up when it leaves (junk a byte at a time would
  // otherwise give a line a byte).
  if (skipped_said_ == 0 && reader_.skipped() > 0) {
    say(strprintf("%zu byte(s) outside any packet ignored (not a GDB client?); more are counted", reader_.skipped()));
    skipped_said_ = reader_.skipped();
  }
}

// Sends everything or returns false, waiting in steps of 100 ms while the socket is full. The
// deadline covers the whole call, but is looked at only when nothing could be sent.
bool Server::write_all(std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would end the whole
    // simulation.
    const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{client_, POLLOUT, 0};
    if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) return false;
  }
  return true;
}

void Server::send(std::string_view payload) {
  if (client_ < 0) return;
  // Kept as framed, so that a '-' from the debugger can be answered with the same bytes.
  last_sent_ = frame(payload);
  resends_ = 0;
  if (!write_all(last_sent_)) drop_client("cannot write to the debugger (it stopped reading); dropped it");
}

// ---- Packets

void Server::handle(const Incoming& in) {
  switch (in.kind) {
    case Incoming::Kind::Ack: return;
    case Incoming::Kind::Nack:
      if (last_sent_.empty()) return;
      // Three resends are made and the fourth refusal drops the client; the next send() starts the
      // count again.
      if (++resends_ > kMaxResends) {
        drop_client(strprintf("the debugger refused the same reply %u times; dropped it", kMaxResends + 1).c_str());
        return;
      }
      if (!write_all(last_sent_)) drop_client("cannot write to the debugger; dropped it");
      return;
    case Incoming::Kind::Interrupt:
      // The reply follows from after_run() once the core has stopped. A held core has no run to
      // end, so the interrupt is ignored.
      if (!held_) board_.cpu().debugger().request_stop();  // the next stretch ends at once
      return;
    case Incoming::Kind::BadChecksum:
    case Incoming::Kind::TooLong:
      // Sixteen bad packets in a row are tolerated and the next one drops the client; a good
      // packet sets the count back to 0.
      if (++bad_in_row_ > kMaxBadInRow) {
        drop_client("too many bad packets in a row: dropped the client; the run goes on");
        return;
      }
      if (in.kind == Incoming::Kind::BadChecksum) {
        say("packet with a bad checksum; asked for it again");
        write_all("-");
      } else {
        say(strprintf("packet longer than %zu bytes; refused", kMaxPayload));
        // Acknowledged and answered with an error, because asking again with '-' would only bring
        // the same long packet.
        write_all("+");
        send("E01");
      }
      return;
    case Incoming::Kind::Packet:
      bad_in_row_ = 0;
      // The acknowledgement has to go out ahead of the reply that dispatch() sends.
      if (!write_all("+")) {
        drop_client("cannot write to the debugger; dropped it");
        return;
      }
      dispatch(in.payload);
      return;
  }
}

void Server::dispatch(std::string_view p) {
  // An empty reply is the protocol's way of saying that a packet is not supported, here and below.
  if (p.empty()) return send("");
  const char c = p[0];
  const std::string_view args = p.substr(1);
  switch (c) {
    case '?': return send(last_stop_);
    case 'q': return query(p);
    case 'v': return v_packet(p);
    case 'H':
    case 'T': return send("OK");  // one thread
    case 'g': return send(target_.read_registers());
    case 'G': return send(target_.write_registers(args) ? "OK" : "E01");
    case 'p': {
      const auto n = parse_hex(args);
      // The number is compared as 64 bits before the cast, which would turn 100000000 (hex) into
      // register 0.
      const auto v =
          n && *n < Target::register_count() ? target_.read_register(static_cast<unsigned>(*n)) : std::nullopt;
      return send(v ? *v : "E01");
    }
    case 'P': {
      const auto eq = args.find('=');
      const auto n = eq == std::string_view::npos ? std::nullopt : parse_hex(args.substr(0, eq));
      // Without '=' n is empty and the chain ends before args.substr(eq + 1) is used.
      const bool ok =
          n && *n < Target::register_count() && target_.write_register(static_cast<unsigned>(*n), args.substr(eq + 1));
      return send(ok ? "OK" : "E01");
    }
    case 'm': return memory_read(args);
    case 'M': return memory_write(args, false);
    case 'X': return memory_write(args, true);
    case 'Z': return point(args, true);
    case 'z': return point(args, false);
    case 'c':
    // No reply yet: it is sent when the core stops. The signal number that C and S carry is not
    // used.
    case 'C': return resume(false);
    case 's':
    case 'S': return resume(true);
    case 'b':
      if (p == "bs" || p == "bc") return go_back(p == "bs");
      return send("");
    case 'D': return detach("debugger detached; the run goes on");
    // 'k' has no reply in the protocol. Since drop_client() releases the core, killed_ is what
    // keeps before_run() from letting it run on.
    case 'k': killed_ = true; return drop_client("killed by the debugger; the run ends");
    default: return send("");  // not supported
  }
}

void Server::query(std::string_view p) {
  if (p.starts_with("qSupported"))
    return send(strprintf(
        "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;vContSupported+;ReverseStep+;ReverseContinue+",
        kMaxPayload));
  // "1" says that GDB attached to something already running, so it detaches when it quits and does
  // not kill.
  if (p == "qAttached") return send("1");
  if (p.starts_with("qSymbol")) return send("OK");
  if (p.starts_with("qRcmd,")) return monitor(p.substr(6));
  // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
  const auto xfer = [&](std::string_view object, std::string_view annex, const std::string& text) -> bool {
    const std::string prefix = "qXfer:" + std::string(object) + ":read:";
    // False means only that another object was asked for. Every other path sends exactly one reply
    // and returns true, so the caller must not send again.
    if (!p.starts_with(prefix)) return false;
    const std::string_view rest = p.substr(prefix.size());
    const auto colon = rest.find(':');
    std::uint64_t off = 0, len = 0;
    if (colon == std::string_view::npos || !parse_addr_len(rest.substr(colon + 1), off, len, nullptr)) {
      send("E01");
      return true;
    }
    if (rest.substr(0, colon) != annex) {
      send("E00");
      return true;
    }
    if (off >= text.size()) {
      send("l");
      return true;
    }
    // Half the payload, as escaping can double each byte. Of a text of 10000 bytes, a large
    // request at offset 0 gets 8192 with 'm' (more follows), and one at 8192 gets the last 1808
    // with 'l'.
    const std::size_t n = std::min<std::size_t>(len, std::min(kMaxPayload / 2, text.size() - off));
    send((off + n >= text.size() ? "l" : "m") + text.substr(off, n));
    return true;
  };
  if (xfer("features", "target.xml", Target::description())) return;
  if (xfer("memory-map", "", Target::memory_map())) return;
  send("");
}

void Server::v_packet(std::string_view p) {
  // GDB uses vCont only if all four actions are offered, those with signals included.
  if (p == "vCont?") return send("vCont;c;C;s;S");
  if (p.starts_with("vCont;")) {
    // One thread: the first action is the one for it.
    const char action = p.size() > 6 ? p[6] : '?';
    if (action == 'c' || action == 'C') return resume(false);
    if (action == 's' || action == 'S') return resume(true);
    return send("E01");
  }
  if (p.starts_with("vKill")) {
    // Unlike 'k', this packet expects a reply, which must go out before the socket is closed.
    send("OK");
    killed_ = true;
    return drop_client("killed by the debugger; the run ends");
  }
  // Flash programming, as `load` does it with the memory map: erase whole pages, write, done.
  if (p.starts_with("vFlashErase:")) {
    std::uint64_t addr = 0, len = 0;
    if (!parse_addr_len(p.substr(12), addr, len, nullptr)) return send("E01");
    return send(target_.flash_erase(static_cast<std::uint32_t>(addr), static_cast<std::uint32_t>(len)) ? "OK" : "E14");
  }
  if (p.starts_with("vFlashWrite:")) {
    const std::string_view rest = p.substr(12);
    const auto colon = rest.find(':');
    const auto addr = colon == std::string_view::npos ? std::nullopt : parse_hex(rest.substr(0, colon));
    // Only the first ':' separates; the data is binary and may hold more of them.
    const auto data = colon == std::string_view::npos ? std::nullopt : unescape_binary(rest.substr(colon + 1));
    if (!addr || *addr > 0xFFFF'FFFFull || !data) return send("E01");
    return send(target_.flash_write(static_cast<std::uint32_t>(*addr), *data) ? "OK" : "E14");
  }
  // Erasing and writing were carried out and answered packet by packet, so nothing is left to do.
  if (p == "vFlashDone") return send("OK");
  send("");
}

void Server::memory_read(std::string_view args) {
  std::uint64_t addr = 0, len = 0;
  if (!parse_addr_len(args, addr, len, nullptr)) return send("E01");
  // Without this, a read of no bytes would look like a failed one and give E14.
  if (len == 0) return send("");
  const std::string bytes =
      target_.read_memory(static_cast<std::uint32_t>(addr), std::min<std::uint64_t>(len, kMaxMemory));
  // A reply may be shorter than asked for, at the length limit or where readable memory ends; GDB
  // then asks for the rest. The error is left for a first byte that cannot be read.
  send(bytes.empty() ? "E14" : to_hex(bytes));  // EFAULT: nothing there
}

void Server::memory_write(std::string_view args, bool binary) {
  std::uint64_t addr = 0, len = 0;
  std::string_view rest;
  if (!parse_addr_len(args, addr, len, &rest) || rest.empty() || rest[0] != ':') return send("E01");
  const auto data = binary ? unescape_binary(rest.substr(1)) : from_hex(rest.substr(1));
  // The decoded size must match the length in the header, so a cut or badly escaped packet changes
  // no memory.
  if (!data || data->size() != len) return send("E01");
  // GDB sends an X packet of length 0 to find out whether binary writes are supported; OK tells it
  // yes.
  if (len == 0) return send("OK");
  send(target_.write_memory(static_cast<std::uint32_t>(addr), *data) ? "OK" : "E14");
}

void Server::point(std::string_view args, bool insert) {
  // "TYPE,ADDR,KIND"
  const auto comma = args.find(',');
  std::uint64_t addr = 0, kind = 0;
  const auto type = comma == std::string_view::npos ? std::nullopt : parse_hex(args.substr(0, comma));
  if (!type || !parse_addr_len(args.substr(comma + 1), addr, kind, nullptr)) return send("E01");
  // Empty means a type that is not supported, while E01 below means that this one point could not
  // be set or removed.
  if (*type > 4) return send("");
  const auto a = static_cast<std::uint32_t>(addr);
  const auto k = static_cast<std::uint32_t>(kind);
  send((insert ? target_.insert_point(static_cast<unsigned>(*type), a, k)
               : target_.remove_point(static_cast<unsigned>(*type), a, k))
           ? "OK"
           : "E01");
}

// Only arms the step and sets the flags. The core runs once before_run() sees held_ cleared, and
// the stop reply comes from after_run(), hold() or finish().
void Server::resume(bool step) {
  if (step) board_.cpu().debugger().single_step();
  held_ = false;
  waiting_stop_ = true;
}

// Going back: the board ends at the point before (or at the start of the history, which GDB
// is told as the replay log's beginning); the core stays held there.
void Server::go_back(bool step) {
  // The replay runs to its end inside this call, so the reply is sent directly and waiting_stop_
  // plays no part.
  const bool moved = step ? reverse_.step_back() : reverse_.continue_back();
  last_stop_ = moved ? stop_reply() : "T05replaylog:begin;";
  held_ = true;
  send(last_stop_);
}

// The prefix "snapshot " has 9 characters; a bare "snapshot" has 8, and the minimum keeps substr()
// from throwing. The file name is all that follows the verb, spaces included.
std::string Server::snapshot_command(std::string_view command) {
  // "snapshot VERB FILE"
  std::string_view rest = command.substr(std::min<std::size_t>(command.size(), 9));
  const auto space = rest.find(' ');
  const std::string_view verb = rest.substr(0, space);
  const std::string file = space == std::string_view::npos ? "" : std::string(rest.substr(space + 1));
  if ((verb != "save" && verb != "load") || file.empty())
    return "snapshot: monitor snapshot save FILE or monitor snapshot load FILE\n";
  std::string error;
  if (verb == "save") {
    Snapshot s = board_.save();
    if (extra_) {
      StateIo io;
      // The same callback saves and restores: an empty StateIo collects the state, one built from
      // bytes, as in the load below, gives it back.
      extra_(io);
      s.put(extra_section_, std::move(io.bytes()));
    }
    if (!s.write_file(file, &error)) return "snapshot: " + error + "\n";
    return strprintf("snapshot: saved the board at %.9f s (%s) to %s\n", to_seconds(s.header.time),
                     format_bytes(s.encode().size()).c_str(), file.c_str());
  }
  const auto s = Snapshot::read_file(file, &error);
  if (!s) return "snapshot: " + error + "\n";
  // Checked before the restore, so that a file without this section leaves the board as it was.
  if (extra_ && !s->get(extra_section_)) return "snapshot: " + file + " has no " + extra_section_ + "\n";
  if (!board_.restore(*s, &error)) return "snapshot: " + error + "\n";
  if (extra_) {
    StateIo io(*s->get(extra_section_));
    extra_(io);
  }
  reverse_.start();  // the history before the load is another run's
  board_.set_replay_frontier(0);
  return strprintf("snapshot: loaded %s, the board at %.9f s\n", file.c_str(), to_seconds(s->header.time));
}

void Server::monitor(std::string_view hex_command) {
  const auto command = from_hex(hex_command);
  if (!command) return send("E01");
  if (command->starts_with("snapshot")) {
    const std::string out = snapshot_command(*command);
    // 'O' packets are text for GDB's console and may precede the reply; GDB reads on until OK or
    // an error ends the command.
    send("O" + to_hex(out));
    return send(out.find("saved") != std::string::npos || out.find("loaded") != std::string::npos ? "OK" : "E01");
  }
  const Target::MonitorResult r = target_.monitor(*command);
  if (!r.output.empty()) send("O" + to_hex(r.output));
  if (r.halt) {
    held_ = true;
    last_stop_ = "S05";
  }
  // Unlike resume(), this leaves waiting_stop_ alone: GDB sent no continue and expects no stop
  // reply, so a later stop is only kept in last_stop_ for '?'.
  if (r.run) held_ = false;
  send(r.ok ? "OK" : "E01");
}

void Server::detach(const char* message) {
  // Sent first, because drop_client() closes the socket.
  send("OK");
  drop_client(message);
}

}  // namespace sim::gdb
