// The process's profiler channel: StartUdp (boot), the listeners made on
// first use, and the active-statistics channel.
//
// Boot registers the dispatcher with SetDatagramHandler before StartUdp;
// until then datagrams reach a handler that does nothing. StartUdp reads
// the modes, sizes and counts once: a later change of those keys takes
// effect at the next start of the agent. Nothing here is ever destroyed
// and no thread here tests the shutdown flag; they run until the process
// ends. Tests build UdpChannel, UdpSession and UnixSession themselves.
#pragma once

#include <array>
#include <cstdint>

#include "app/extension/datagram_handler.h"
#include "app/extension/udp_channel.h"
#include "app/extension/udp_session.h"
#include "app/extension/unix_session.h"
#include "commonlib/util/queue/channel.h"

namespace vondle::extension {

// One active-statistics report of a profiler: five counts, each kept in its
// low 16 bits.
using ActiveStats = std::array<int16_t, 5>;
inline constexpr size_t kActiveStatsChanSize = 100;

// The dispatcher offers (never waits), the counter task receives. Made when
// the program initialises.
queue::Channel<ActiveStats>& ActiveStatsChan();

// The handler the workers call; it must live as long as the process.
void SetDatagramHandler(DatagramHandler* handler) noexcept;

// Builds the receive buffer and the workers once, then starts the
// listener: in Unix-datagram mode returns once the socket is bound
// (waiting in 1-second steps), in UDP mode at once.
void StartUdp();

// The listeners, made (and their keepers started) at first use.
UdpSession& GetUdpSession();
UnixSession& GetUnixSession();
// True once GetUdpSession has made the UDP listener.
bool HasUdpSession() noexcept;
// True once GetUnixSession has made the Unix-datagram listener.
bool HasUnixSession() noexcept;
// The mode fixed by StartUdp (false before it).
bool UnixMode() noexcept;
// The channel made by StartUdp; null before it.
UdpChannel* GetUdpChannel() noexcept;

}  // namespace vondle::extension
