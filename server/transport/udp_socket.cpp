/*
 * Implements UdpSocket on non-blocking POSIX sockets, together with three process-wide structures:
 * the registry of all live objects, the wait table of watched handles mirrored into one epoll set,
 * and an index from handle number to the socket that owns it. open creates and binds a socket,
 * then enters it into the table and the index. wait_for_sockets asks epoll which handles are
 * readable and sets readable on the indexed sockets, and receive clears that flag and reads. The
 * destructor undoes each of these steps and keeps the highest handle current.
 */
#include "udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::vector<UdpSocket*>& registry() {
  // A function-local static is built on first call, so sockets constructed during static
  // initialization of other files still find it.
  static std::vector<UdpSocket*> sockets;
  return sockets;
}

// Only the first table.count slots are meaningful.
WaitTable table;
// Raised by open and recomputed from the registry when its owner is destroyed.
int highest = NO_HANDLE;

// The kernel side of the wait table: an epoll set that mirrors its entries,
// so a wait costs the same with 2 or 1000 sockets.
int epoll_handle = NO_HANDLE;

// Open sockets by handle, so a wait marks the ready ones without scanning
// the whole registry.
std::vector<UdpSocket*> socket_by_handle;

int wait_set() {
  // If epoll_create1 fails it returns -1, which equals NO_HANDLE, so the next call tries again.
  if (epoll_handle == NO_HANDLE) epoll_handle = epoll_create1(EPOLL_CLOEXEC);
  return epoll_handle;
}

// Negative handles are ignored. The vector grows only to store a socket, so clearing a handle past
// its end changes nothing; for example, storing handle 7 in an empty index first resizes it to 8
// null entries.
void index_socket(int handle, UdpSocket* socket) {
  if (handle < 0) return;
  if (static_cast<size_t>(handle) >= socket_by_handle.size()) {
    if (!socket) return;
    socket_by_handle.resize(static_cast<size_t>(handle) + 1, nullptr);
  }
  socket_by_handle[static_cast<size_t>(handle)] = socket;
}

bool table_holds(int handle) {
  return std::find(table.handles, table.handles + table.count, handle) != table.handles + table.count;
}

}  // namespace

UdpSocket::UdpSocket() { registry().push_back(this); }

UdpSocket::~UdpSocket() {
  if (handle != NO_HANDLE) {
    shutdown(handle, SHUT_RDWR);
    // Checked before removal, because after removal the table can no longer show whether this
    // handle was watched.
    bool watched = table_holds(handle);
    wait_table_remove(handle);
    // The entry is cleared only if it still names this object, so a different socket indexed under
    // the same number keeps its entry.
    if (watched && static_cast<size_t>(handle) < socket_by_handle.size() &&
        socket_by_handle[static_cast<size_t>(handle)] == this) {
      index_socket(handle, nullptr);
    }
    close(handle);
    // Only the owner of highest forces a rescan; this object is still in the registry at this
    // point, hence the other != this test.
    if (handle == highest) {
      highest = NO_HANDLE;
      for (UdpSocket* other : registry()) {
        if (other != this && other->handle > highest) highest = other->handle;
      }
    }
  }
  auto& sockets = registry();
  sockets.erase(std::find(sockets.begin(), sockets.end(), this));
}

// Copies only the port and the handle; peer and readable are left as they are.
int UdpSocket::assign_from(const UdpSocket& other) {
  local_port = other.local_port;
  handle = other.handle;
  return 0;
}

int UdpSocket::open(int port) {
  // Stored first, so port() reports the asked port even if creation or binding fails.
  local_port = port;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(port));

  // SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
  int created = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (created < 0) {
    printf("uh oh. socket() returned -1!\n");
    fflush(stdout);
    return 1;
  }
  handle = created;
  // On bind failure the handle stays set and open; the destructor closes it.
  if (bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 1;
  // Non-blocking, so a receive on an empty queue fails at once with 1.
  fcntl(handle, F_SETFL, fcntl(handle, F_GETFL, 0) | O_NONBLOCK);

  // Comparing counts shows whether the add was taken; a socket left out of a full table is not
  // indexed and so is never marked.
  uint32_t before = table.count;
  wait_table_add(handle);
  if (table.count > before) index_socket(handle, this);
  if (handle > highest) highest = handle;

  // Port 0 asked for a system-chosen port; getsockname reads it back so port() returns the real
  // one.
  if (local_port == 0) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &size) == 0) local_port = ntohs(bound.sin_port);
  }
  return 0;
}

int UdpSocket::port() const { return local_port; }

int UdpSocket::set_peer(const sockaddr_in& address) {
  peer = address;
  return 0;
}

int UdpSocket::set_peer_by_name(const char* host, int port) {
  // Reset first, so a failed call leaves AF_INET, the given port and a zero address.
  peer = sockaddr_in{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  if (port == 0) return 1;
  // A numeric address is parsed directly; otherwise getaddrinfo resolves the name and the first
  // IPv4 result is used.
  if (inet_pton(AF_INET, host, &peer.sin_addr) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return 1;
  peer.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 0;
}

int UdpSocket::set_peer_port(int port) {
  peer.sin_port = htons(static_cast<uint16_t>(port));
  // The port is written before port 0 is reported as a failure.
  return port == 0 ? 1 : 0;
}

int UdpSocket::send(const void* bytes, int length) { return send_datagram(bytes, length); }

int UdpSocket::receive(void* buffer, int& length, bool keep, sockaddr_in* source) {
  return receive_datagram(buffer, length, keep, source);
}

int UdpSocket::has_data() const { return readable; }

int UdpSocket::send_empty() {
  // Returns the raw sendto result, 0 bytes on success or -1 on error, not the 0/1 code.
  return static_cast<int>(sendto(handle, "", 0, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
}

int UdpSocket::send_datagram(const void* bytes, int length) {
  ssize_t sent = sendto(handle, bytes, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&peer),
                        sizeof peer);
  return sent < 0 ? 1 : 0;
}

int UdpSocket::receive_datagram(void* buffer, int& length, bool keep, sockaddr_in* source) {
  // Cleared before reading, so a failed read also drops the mark.
  readable = 0;
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  msghdr header{};
  iovec part{buffer, static_cast<size_t>(length)};
  header.msg_name = &from;
  header.msg_namelen = from_size;
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // MSG_PEEK leaves the datagram queued for the next read.
  ssize_t got = recvmsg(handle, &header, keep ? MSG_PEEK : 0);
  if (got < 0) return 1;
  // got counts only the bytes copied, and msg_flags reports the cut; length is left at the buffer
  // size.
  if (header.msg_flags & MSG_TRUNC) {
    // Still a failure, but the cut datagram names its sender: the main port
    // judges an oversized request by its first bytes and answers it.
    if (source) *source = from;
    return 1;
  }
  length = static_cast<int>(got);
  if (source) *source = from;
  return 0;
}

const std::vector<UdpSocket*>& socket_registry() { return registry(); }

const WaitTable& wait_table() { return table; }

int highest_handle() { return highest; }

void wait_table_add(int handle) {
  // A full table drops the handle without touching epoll.
  if (table.count >= WAIT_TABLE_CAPACITY) return;
  table.handles[table.count++] = handle;
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = handle;
  // Plain EPOLLIN is level-triggered: the handle is reported as long as data is queued. The result
  // is ignored, so the table keeps the handle even when epoll rejects it.
  epoll_ctl(wait_set(), EPOLL_CTL_ADD, handle, &interest);
}

void wait_table_remove(int handle) {
  int* end = table.handles + table.count;
  int* found = std::find(table.handles, end, handle);
  if (found == end) return;
  // Shifts the later entries down one place to keep their order; the old last slot is left beyond
  // count.
  std::copy(found + 1, end, found);
  --table.count;
  // A handle entered twice stays in the epoll set until its last copy is removed.
  if (!table_holds(handle)) epoll_ctl(wait_set(), EPOLL_CTL_DEL, handle, nullptr);
}

int wait_for_sockets(int seconds, int milliseconds) {
  static epoll_event ready[WAIT_TABLE_CAPACITY];
  // Both parts are joined into milliseconds; for example, (5, 0) gives 5000 and (0, 50) gives 50.
  int got = epoll_wait(wait_set(), ready, static_cast<int>(WAIT_TABLE_CAPACITY), seconds * 1000 + milliseconds);
  // On timeout no flag changes. An epoll_wait error gives -1, skips the loop and still returns 1.
  if (got == 0) return 0;
  for (int i = 0; i < got; ++i) {
    int handle = ready[i].data.fd;
    // A handle with no indexed socket wakes the wait without marking anything.
    if (handle >= 0 && static_cast<size_t>(handle) < socket_by_handle.size()) {
      if (UdpSocket* socket = socket_by_handle[static_cast<size_t>(handle)]) socket->readable = 1;
    }
  }
  return 1;
}

void raise_descriptor_limit(unsigned long want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Never above the hard limit and never lowered. With soft 1024, hard 4096 and want 4096, the
  // soft limit becomes 4096; a soft limit already at or above the target is left alone.
  rlim_t target = std::min<rlim_t>(limit.rlim_max, want);
  if (target > limit.rlim_cur) {
    limit.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

const char* format_address(const sockaddr_in& address, char out[16]) {
  if (!inet_ntop(AF_INET, &address.sin_addr, out, 16)) out[0] = '\0';
  return out;
}
