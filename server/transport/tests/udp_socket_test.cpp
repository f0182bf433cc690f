/*
 * Exercises UdpSocket and the shared wait table over real loopback sockets: opening, peer setup,
 * sending and receiving with peek and truncation, the readiness marks set by wait_for_sockets, and
 * the bookkeeping of the registry, the table and the highest handle. The registry, table and
 * highest handle are process-wide and outlive each test, so tests compare against a snapshot taken
 * at their start, or against the entries they appended, rather than against absolute contents. The
 * SocketPair fixture gives two open sockets aimed at each other. wait_until_marked polls
 * wait_for_sockets, because a mark only appears after a wait reports the handle.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Copies only the first count slots; slots past count can still hold handles left behind by
// removals.
std::vector<int> table_entries() {
  const WaitTable& table = wait_table();
  return std::vector<int>(table.handles, table.handles + table.count);
}

// Counts every copy, since the table can hold the same handle more than once.
int count_in_table(int handle) {
  std::vector<int> entries = table_entries();
  return static_cast<int>(std::count(entries.begin(), entries.end(), handle));
}

// The greatest handle among the registered sockets, as the destructor must
// recompute it.
int greatest_registered_handle() {
  // Starts from NO_HANDLE, so a registry of only unopened sockets yields NO_HANDLE, which is what
  // the destructor starts its own scan from.
  int greatest = NO_HANDLE;
  for (const UdpSocket* socket : socket_registry()) greatest = std::max(greatest, socket->handle);
  return greatest;
}

// Waits in short slices until the socket is marked; bounded by timeout_ms.
bool wait_until_marked(UdpSocket& socket, int timeout_ms = 3000) {
  // Each slice is a 50 ms wait. A datagram that arrived before the call still wakes it, because
  // the handle stays readable until the datagram is read.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!socket.has_data() && Clock::now() < deadline) wait_for_sockets(0, 50);
  // Reads the mark once more after the loop, so a datagram reported by the last slice still
  // counts.
  return socket.has_data() != 0;
}

// Two open sockets on 127.0.0.1, each pointed at the other.
class SocketPair : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. ASSERT ends SetUp if either open fails.
    ASSERT_EQ(a.open(0), 0);
    ASSERT_EQ(b.open(0), 0);
    // Each peer is the other's system-chosen port, which is known only after open.
    a.set_peer(loopback_address(b.port()));
    b.set_peer(loopback_address(a.port()));
  }
  // Receives into a buffer of the given size; returns the result code.
  int receive_into(UdpSocket& socket, std::string& out, int size, bool keep = false, sockaddr_in* source = nullptr) {
    // The extra zeroed byte keeps data() usable when size is 0, and any bytes that are not written
    // read as zeros.
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    int length = size;
    int result = socket.receive(buffer.data(), length, keep, source);
    // On success only the received length is kept. On failure all size bytes are kept: for a cut
    // datagram these are its first bytes, otherwise zeros.
    out.assign(buffer.data(), result == 0 ? static_cast<size_t>(length) : static_cast<size_t>(size));
    // Recorded even on failure, so tests can see that a cut receive left length at the buffer
    // size.
    last_length = length;
    return result;
  }

  UdpSocket a;
  UdpSocket b;
  int last_length = 0;
};

TEST(UdpSocket, UnopenedSocketIsRegisteredButNotWatched) {
  size_t registered = socket_registry().size();
  std::vector<int> entries = table_entries();
  {
    // Construction alone registers the object; only open creates a handle and enters it into the
    // table.
    UdpSocket socket;
    EXPECT_EQ(socket.handle, NO_HANDLE);
    EXPECT_EQ(socket.has_data(), 0);
    EXPECT_EQ(socket.port(), 0);
    const sockaddr_in zero{};
    EXPECT_EQ(memcmp(&socket.peer, &zero, sizeof zero), 0);
    ASSERT_EQ(socket_registry().size(), registered + 1);
    EXPECT_EQ(socket_registry().back(), &socket);
    EXPECT_EQ(table_entries(), entries);
  }
  // With NO_HANDLE the destructor skips all handle cleanup but still unregisters the object.
  EXPECT_EQ(socket_registry().size(), registered);
  EXPECT_EQ(table_entries(), entries);
}

TEST(UdpSocket, OpenZeroTakesSystemPort) {
  UdpSocket socket;
  ASSERT_EQ(socket.open(0), 0);
  EXPECT_NE(socket.port(), 0);
  ASSERT_NE(socket.handle, NO_HANDLE);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  // Asks the kernel directly, so the check does not rest on the port the object cached.
  ASSERT_EQ(getsockname(socket.handle, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  EXPECT_EQ(ntohs(bound.sin_port), socket.port());
  EXPECT_EQ(count_in_table(socket.handle), 1);
  // highest_handle may belong to another live socket, so the check is GE rather than EQ.
  EXPECT_GE(highest_handle(), socket.handle);
  // Non-blocking, so a receive on an empty queue fails at once instead of waiting.
  EXPECT_NE(fcntl(socket.handle, F_GETFL) & O_NONBLOCK, 0);
}

TEST(UdpSocket, TakenPortFailsAndKeepsAskedPort) {
  UdpSocket holder;
  ASSERT_EQ(holder.open(0), 0);
  std::vector<int> entries = table_entries();
  int leftover = NO_HANDLE;
  {
    UdpSocket second;
    // Binding a port another socket holds returns 1, while port() still reports the asked port
    // because open stores it before binding.
    EXPECT_EQ(second.open(holder.port()), 1);
    EXPECT_EQ(second.port(), holder.port());
    // The failed bind returns before wait_table_add, so the table is unchanged.
    EXPECT_EQ(table_entries(), entries);
    // Kept so that, after destruction, the test can check the bound-less handle was closed.
    leftover = second.handle;
  }
  // The handle of the failed open is closed with its object.
  if (leftover != NO_HANDLE) {
    EXPECT_EQ(fcntl(leftover, F_GETFD), -1);
  }
  EXPECT_EQ(table_entries(), entries);
}

TEST_F(SocketPair, DatagramReportsItsSender) {
  ASSERT_EQ(a.send("hello", 5), 0);
  ASSERT_TRUE(wait_until_marked(b));
  std::string got;
  sockaddr_in source{};
  // A 64-byte buffer is larger than the 5-byte datagram, so nothing is cut.
  ASSERT_EQ(receive_into(b, got, 64, false, &source), 0);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(ntohs(source.sin_port), a.port());
  EXPECT_EQ(ntohl(source.sin_addr.s_addr), INADDR_LOOPBACK);
  // receive clears the mark whatever its outcome.
  EXPECT_EQ(b.has_data(), 0);
}

TEST_F(SocketPair, ZeroLengthDatagramIsReceived) {
  ASSERT_EQ(a.send("", 0), 0);
  // send_empty returns the raw byte count, 0 here, or -1 on error, not the 0/1 code that send
  // returns.
  ASSERT_GE(b.send_empty(), 0);
  // Checks both directions: a's plain send to b, and b's send_empty back to a.
  for (UdpSocket* receiver : {&b, &a}) {
    ASSERT_TRUE(wait_until_marked(*receiver));
    std::string got;
    EXPECT_EQ(receive_into(*receiver, got, 64), 0);
    // A zero-length datagram is a success with length 0, unlike the failure an empty queue gives.
    EXPECT_EQ(last_length, 0);
  }
}

TEST_F(SocketPair, KeepLeavesDatagramQueued) {
  ASSERT_EQ(a.send("first", 5), 0);
  ASSERT_EQ(a.send("second", 6), 0);
  ASSERT_TRUE(wait_until_marked(b));
  std::string got;
  // keep peeks, so the datagram stays at the head of the queue and the second read sees the same
  // bytes.
  ASSERT_EQ(receive_into(b, got, 64, true), 0);
  EXPECT_EQ(got, "first");
  ASSERT_EQ(receive_into(b, got, 64, true), 0);
  EXPECT_EQ(got, "first");
  // Without keep the read consumes first, so the next read reaches second.
  ASSERT_EQ(receive_into(b, got, 64), 0);
  EXPECT_EQ(got, "first");
  ASSERT_EQ(receive_into(b, got, 64), 0);
  EXPECT_EQ(got, "second");
}

TEST_F(SocketPair, EmptyQueueLeavesLengthAndSourceAlone) {
  // Forces the mark by hand; nothing is queued on b.
  b.readable = 1;
  char buffer[16] = {};
  int length = 16;
  sockaddr_in source{};
  source.sin_port = htons(1234);
  // The non-blocking recvmsg fails on the empty queue, so receive returns 1 before it touches
  // length or source.
  EXPECT_EQ(b.receive(buffer, length, false, &source), 1);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(ntohs(source.sin_port), 1234);
  // The mark is cleared even though the read failed.
  EXPECT_EQ(b.has_data(), 0);
}

TEST_F(SocketPair, OversizedDatagramFillsBufferAndFails) {
  struct Case {
    std::string datagram;
    int buffer_size;
    int result;
  } cases[] = {
      {"0123456789", 4, 1},
      {"0123456789", 9, 1},
      {"0123456789", 10, 0},  // an exact fit is not cut
      {"0123456789", 11, 0},
  };
  // Each case sends a fresh 10-byte datagram. Sizes below 10 cut it; for example, size 4 leaves
  // 0123 in the buffer and length still at 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer_size);
    ASSERT_EQ(a.send(c.datagram.data(), static_cast<int>(c.datagram.size())), 0);
    ASSERT_TRUE(wait_until_marked(b));
    std::string got;
    sockaddr_in source{};
    EXPECT_EQ(receive_into(b, got, c.buffer_size, false, &source), c.result);
    if (c.result == 0) {
      EXPECT_EQ(got, c.datagram);
    } else {
      // A cut receive never writes length back, so length keeps the buffer size that was passed
      // in.
      EXPECT_EQ(last_length, c.buffer_size);
      EXPECT_EQ(got, c.datagram.substr(0, static_cast<size_t>(c.buffer_size)));
    }
    // Cut or not, the sender is known, so the main port can answer it.
    EXPECT_EQ(ntohs(source.sin_port), a.port());
    // The cut datagram is gone, not left for the next read.
    EXPECT_EQ(receive_into(b, got, 64), 1);
  }
}

TEST_F(SocketPair, WaitMarksOnlyReadySockets) {
  ASSERT_EQ(a.send("x", 1), 0);
  auto started = Clock::now();
  // A generous timeout: the wait must end on the datagram, not on the clock.
  EXPECT_EQ(wait_for_sockets(5, 0), 1);
  // 4500 ms leaves a margin under the 5000 ms timeout.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(4500));
  EXPECT_TRUE(wait_until_marked(b));
  // a has nothing queued, so its handle is not reported and a stays unmarked.
  EXPECT_EQ(a.has_data(), 0);
  // The wait never reads: the datagram is still there.
  std::string got;
  EXPECT_EQ(receive_into(b, got, 64), 0);
  EXPECT_EQ(got, "x");
}

TEST_F(SocketPair, MarkSurvivesTimedOutWaitsUntilReceive) {
  ASSERT_EQ(a.send("x", 1), 0);
  ASSERT_TRUE(wait_until_marked(b));
  // Drain the datagram behind the socket's back so later waits find nothing.
  char scratch[8];
  // A raw recv bypasses UdpSocket, so the mark set earlier is not cleared.
  ASSERT_EQ(recv(b.handle, scratch, sizeof scratch, 0), 1);
  for (int i = 0; i < 2; ++i) {
    // A timed-out wait returns 0 and touches no flag, so the stale mark stays.
    EXPECT_EQ(wait_for_sockets(0, 20), 0);
    EXPECT_EQ(b.has_data(), 1);
  }
  std::string got;
  // Only receive clears the mark; here it finds the queue empty and fails.
  EXPECT_EQ(receive_into(b, got, 64), 1);
  EXPECT_EQ(b.has_data(), 0);
}

TEST_F(SocketPair, IdleWaitTimesOutAndChangesNoFlag) {
  // A mark set by hand must outlive a wait that times out.
  a.readable = 1;
  auto started = Clock::now();
  EXPECT_EQ(wait_for_sockets(0, 100), 0);
  // The wait honours its timeout instead of returning at once.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(90));
  EXPECT_EQ(a.has_data(), 1);
  EXPECT_EQ(b.has_data(), 0);
}

// A handle in the table that belongs to no UdpSocket (the status listener)
// wakes the wait but marks nothing.
TEST_F(SocketPair, ForeignHandleWakesWaitWithoutMark) {
  int foreign = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(foreign, 0);
  // Port 0 asks the system for a free port; getsockname then fills in the chosen port so that a
  // can be pointed at it.
  sockaddr_in address = loopback_address(0);
  ASSERT_EQ(bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(foreign, reinterpret_cast<sockaddr*>(&address), &size);
  // Entered straight into the table and never into the handle index.
  wait_table_add(foreign);

  a.set_peer(address);
  ASSERT_EQ(a.send("wake", 4), 0);
  // The wait wakes on the foreign handle and returns 1, but no UdpSocket is indexed under that
  // handle, so nothing is marked.
  EXPECT_EQ(wait_for_sockets(5, 0), 1);
  EXPECT_EQ(a.has_data(), 0);
  EXPECT_EQ(b.has_data(), 0);

  // Removed before close, so the epoll set drops the handle while the descriptor is still valid.
  wait_table_remove(foreign);
  close(foreign);
  EXPECT_EQ(count_in_table(foreign), 0);
}

TEST(WaitTable, RemoveKeepsOrderAndIgnoresAbsentHandles) {
  // Handle numbers no process here will reach; the table only stores them.
  const int h1 = 900001, h2 = 900002, h3 = 900003;
  std::vector<int> before = table_entries();
  // These handles are not open, so epoll_ctl rejects them; add ignores that result and the table
  // stores them anyway.
  wait_table_add(h1);
  wait_table_add(h2);
  wait_table_add(h3);
  // A second h1: the table keeps duplicates.
  wait_table_add(h1);

  auto tail = [&] {
    std::vector<int> entries = table_entries();
    // Compares only the entries this test appended, skipping any that were present before.
    return std::vector<int>(entries.begin() + static_cast<long>(before.size()), entries.end());
  };
  ASSERT_EQ(tail(), (std::vector<int>{h1, h2, h3, h1}));
  wait_table_remove(h2);
  EXPECT_EQ(tail(), (std::vector<int>{h1, h3, h1}));
  // Removing an absent handle, whether already removed or never added, changes nothing.
  wait_table_remove(h2);
  wait_table_remove(900999);
  EXPECT_EQ(tail(), (std::vector<int>{h1, h3, h1}));
  wait_table_remove(h1);  // only the first equal entry goes
  EXPECT_EQ(tail(), (std::vector<int>{h3, h1}));
  wait_table_remove(h1);
  wait_table_remove(h3);
  EXPECT_EQ(table_entries(), before);
}

TEST(WaitTable, FullTableLeavesNewSocketOut) {
  // The test opens more sockets than the table holds, so the soft descriptor limit is raised
  // first.
  raise_descriptor_limit(4096);
  std::vector<std::unique_ptr<UdpSocket>> fillers;
  // Stops on the table count rather than on fillers alone, since entries left by earlier tests
  // already use slots; the size bound caps the loop.
  while (wait_table().count < WAIT_TABLE_CAPACITY && fillers.size() < WAIT_TABLE_CAPACITY) {
    fillers.push_back(std::make_unique<UdpSocket>());
    ASSERT_EQ(fillers.back()->open(0), 0) << "after " << fillers.size() << " sockets";
  }
  ASSERT_EQ(wait_table().count, WAIT_TABLE_CAPACITY);
  // At least three fillers, so fillers[1] exists and removing it leaves entries on both sides.
  ASSERT_GE(fillers.size(), 3u);

  // A full table drops the add without any error.
  wait_table_add(900001);
  EXPECT_EQ(count_in_table(900001), 0);

  UdpSocket extra;
  ASSERT_EQ(extra.open(0), 0);
  EXPECT_NE(extra.port(), 0);
  // open still succeeds; only the table entry is skipped.
  EXPECT_EQ(count_in_table(extra.handle), 0);
  EXPECT_EQ(wait_table().count, WAIT_TABLE_CAPACITY);
  // highest is raised even for a socket that was left out of the table.
  EXPECT_EQ(highest_handle(), greatest_registered_handle());

  // Freeing a slot keeps the order of the rest and does not enter the
  // socket that was left out.
  std::vector<int> entries = table_entries();
  int freed = fillers[1]->handle;
  // Destroying the filler removes its handle by shifting the later entries down.
  fillers.erase(fillers.begin() + 1);
  entries.erase(std::find(entries.begin(), entries.end(), freed));
  EXPECT_EQ(table_entries(), entries);
  EXPECT_EQ(count_in_table(extra.handle), 0);

  // Never watched, so never marked, even with a datagram queued.
  UdpSocket sender;
  ASSERT_EQ(sender.open(0), 0);  // takes the freed slot
  EXPECT_EQ(count_in_table(sender.handle), 1);
  sender.set_peer(loopback_address(extra.port()));
  ASSERT_EQ(sender.send("lost", 4), 0);
  // extra is neither in the table nor indexed, so no wait can mark it.
  wait_for_sockets(0, 50);
  EXPECT_EQ(extra.has_data(), 0);
  char buffer[8];
  int length = sizeof buffer;
  EXPECT_EQ(extra.receive(buffer, length, false, nullptr), 0);  // it was there all along
}

TEST(UdpSocket, DestroyingGreatestHandleRecomputesHighest) {
  auto first = std::make_unique<UdpSocket>();
  auto second = std::make_unique<UdpSocket>();
  auto third = std::make_unique<UdpSocket>();
  for (UdpSocket* socket : {first.get(), second.get(), third.get()}) ASSERT_EQ(socket->open(0), 0);
  EXPECT_EQ(highest_handle(), greatest_registered_handle());

  std::vector<std::unique_ptr<UdpSocket>*> order = {&first, &second, &third};
  // Sorted by handle, so the destruction order below runs from the greatest handle down.
  std::sort(order.begin(), order.end(), [](auto* x, auto* y) { return (*x)->handle < (*y)->handle; });
  // Destroy from the top: each time the next greatest handle takes over.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    // highest may belong to another live socket above all three; in that case none of these resets
    // changes it.
    bool was_highest = (**it)->handle == highest_handle();
    int before = highest_handle();
    (*it)->reset();
    // After each reset, highest equals the greatest handle left in the registry.
    EXPECT_EQ(highest_handle(), greatest_registered_handle());
    if (!was_highest) {
      EXPECT_EQ(highest_handle(), before);
    }
  }

  // Destroying one below the top leaves highest alone.
  auto low = std::make_unique<UdpSocket>();
  auto high = std::make_unique<UdpSocket>();
  ASSERT_EQ(low->open(0), 0);
  ASSERT_EQ(high->open(0), 0);
  // The order of descriptor numbers is not taken from the order of opening, so low and high are
  // swapped if needed.
  if (low->handle > high->handle) std::swap(low, high);
  int top = highest_handle();
  ASSERT_GE(top, high->handle);
  // low is below top, so the destructor skips the rescan.
  low.reset();
  EXPECT_EQ(highest_handle(), top);
}

TEST(UdpSocket, RegistryKeepsConstructionOrder) {
  size_t base = socket_registry().size();
  auto first = std::make_unique<UdpSocket>();
  auto second = std::make_unique<UdpSocket>();
  auto third = std::make_unique<UdpSocket>();
  // Erasing from the middle keeps the others in construction order.
  second.reset();
  ASSERT_EQ(socket_registry().size(), base + 2);
  EXPECT_EQ(socket_registry()[base], first.get());
  EXPECT_EQ(socket_registry()[base + 1], third.get());
}

TEST(UdpSocket, PeerSetters) {
  UdpSocket socket;
  // A dotted address is parsed by inet_pton without any name lookup.
  EXPECT_EQ(socket.set_peer_by_name("127.0.0.1", 4000), 0);
  EXPECT_EQ(socket.peer.sin_family, AF_INET);
  EXPECT_EQ(ntohs(socket.peer.sin_port), 4000);
  EXPECT_EQ(ntohl(socket.peer.sin_addr.s_addr), INADDR_LOOPBACK);

  // Port 0 is refused only after the peer has been reset to AF_INET with port 0.
  EXPECT_EQ(socket.set_peer_by_name("127.0.0.1", 0), 1);
  // set_peer_port writes the port even when it then reports 0 as a failure.
  EXPECT_EQ(socket.set_peer_port(0), 1);
  EXPECT_EQ(socket.peer.sin_port, 0);
  EXPECT_EQ(socket.set_peer_port(5000), 0);
  EXPECT_EQ(ntohs(socket.peer.sin_port), 5000);
}

}  // namespace
