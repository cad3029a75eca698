#pragma once

// The closed loop of figures 1 to 3: a sender keeps at most `window` replies
// ahead of what the receiver has handled, so nobody loses one, and the time
// for all of them is the receiver's throughput.

#include "bench/fixture.h"

#include <QByteArray>

#include <vector>

namespace bench {

// The panel over UDP, its log pre-filled with `prefill` lines first. Checks
// afterwards that every reply has its own line, in order, and that the lamps
// show the last reply.
Run panelUdp(const std::vector<QByteArray>& replies, int window, int prefill);
// The panel over TCP: checks that the logged hex dumps, put together, are
// every byte sent.
Run panelTcp(const std::vector<QByteArray>& replies, int window);
// The reference: socat dumping each datagram (or TCP read) in hex to a pipe.
Run socatClosedLoop(const std::vector<QByteArray>& replies, int window, bool tcp);
// The limit: receive loops that only count, Qt's QUdpSocket on the event loop
// as the link uses it, and a blocking recv() on a thread of its own.
Run qtReceiveLoop(const std::vector<QByteArray>& replies, int window);
Run rawReceiveLoop(const std::vector<QByteArray>& replies, int window);
// The product's own simulator as the sender: zervalo-box --flood paces by
// time, not by what the panel has logged.
Run panelFromSimulator(int count);

} // namespace bench
