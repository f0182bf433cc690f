#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <vector>

// UdpSocket: a non-blocking IPv4 UDP socket that remembers one peer.
// Every send goes to the peer; every receive tells who sent the datagram.
// Construction registers the object in socket_registry(); destruction closes
// the handle, takes it out of the wait table and unregisters the object.
//
// Results: 0 = success, 1 = failure ("nothing to read" is a failure too).
// open: 1 when the socket cannot be created or bound; a bound-less handle
//   stays open until destruction. port() keeps the asked port on failure.
// receive: length is in/out (buffer size in, datagram size out). On 1,
//   length and source are untouched, except that a datagram longer than
//   the buffer leaves its first bytes in the buffer and its sender in
//   source, and returns 1.
// Note: handle is NO_HANDLE until open created a socket (0 is a valid
//   descriptor on Linux).

inline constexpr int NO_HANDLE = -1;
inline constexpr uint32_t WAIT_TABLE_CAPACITY = 1024;

class UdpSocket {
 public:
  UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  virtual ~UdpSocket();

  virtual int assign_from(const UdpSocket& other);
  virtual int open(int port);
  virtual int port() const;
  virtual int set_peer(const sockaddr_in& address);
  virtual int set_peer_by_name(const char* host, int port);
  virtual int set_peer_port(int port);
  virtual int send(const void* bytes, int length);
  virtual int receive(void* buffer, int& length, bool keep, sockaddr_in* source);
  virtual int has_data() const;
  virtual int send_empty();

  int local_port = 0;
  int handle = NO_HANDLE;
  int readable = 0;
  sockaddr_in peer{};

 protected:
  // Bypass the overrides of a derived channel: the raw datagram operations.
  int send_datagram(const void* bytes, int length);
  int receive_datagram(void* buffer, int& length, bool keep, sockaddr_in* source);
};

// The handles wait_for_sockets watches, in order of entry.
struct WaitTable {
  uint32_t count = 0;
  int handles[WAIT_TABLE_CAPACITY];
};

const std::vector<UdpSocket*>& socket_registry();
const WaitTable& wait_table();
int highest_handle();

// wait_table_add: appends when below capacity; otherwise nothing.
// wait_table_remove: removes the first equal entry, keeping order; else nothing.
void wait_table_add(int handle);
void wait_table_remove(int handle);

// wait_for_sockets: sleeps until a watched handle is readable or the time
// passes. 0 = timed out (no flag changes); 1 = activity or a failed wait,
// with readable set on every UdpSocket whose handle was reported. A flag
// stays set until the next receive on that socket.
int wait_for_sockets(int seconds, int milliseconds);

// Raises the soft limit on open descriptors as far as the hard limit allows
// (up to want), so a busy server can hold one socket per client.
void raise_descriptor_limit(unsigned long want);

// The IPv4 address 127.0.0.1 with a port, ready for set_peer.
sockaddr_in loopback_address(int port);

// Dotted-decimal text of an IPv4 address (network order) into out (16 bytes).
const char* format_address(const sockaddr_in& address, char out[16]);
