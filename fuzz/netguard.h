#pragma once

// This program replaces connect, sendto, sendmsg and the name-lookup entry points
// of the C library for itself and the Qt libraries it loads:
//  - an IPv4/IPv6 connect or send towards a non-loopback address aborts before
//    anything leaves the process;
//  - an IPv4/IPv6 connect towards loopback is refused without touching the
//    network, so whatever listens on this machine (a simulator under test, say)
//    never sees the fuzzer and cannot change its course; only the ports the
//    fuzzer itself listens on and names with allowLoopbackPort are reached;
//  - any name lookup through the system resolver aborts: fuzzed names must only
//    ever reach the fake resolver.
namespace NetGuard {
// How many loopback connects were refused so far.
int refusedLoopbackConnects();
// Lets connects to this loopback port through: a listener of the fuzzer's own.
// A few ports at most; returns false when there is no room for another.
bool allowLoopbackPort(unsigned short port);

// Creates the fuzzer's QCoreApplication (named `name`) with every proxy off, so
// that no proxy from the environment turns a loopback connect into one elsewhere.
void startApplication(const char* name);

// Aborts unless the guard sits between Qt and the network: a connect to a
// loopback port that is not the fuzzer's own must be refused. Needs the
// application (startApplication).
void requireInPlace();
} // namespace NetGuard
