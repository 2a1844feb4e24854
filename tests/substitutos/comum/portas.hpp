// Ports for the servers the tests start, chosen so that nothing else on the
// PC takes them meanwhile: other test processes (of this suite or of another
// checkout on the same PC), browsers and any program's outgoing connections.
//
// Three things keep a chosen port ours until the server binds it:
//   - it lies outside the system's range for outgoing connections (read from
//     /proc/sys/net/ipv4/ip_local_port_range where the system has it; the
//     usual Linux range 32768-60999 and Windows' 49152-65535 are always
//     left out too), so no connection anywhere gets it as its local port;
//   - it is reserved across processes: a lock file per port under the
//     system's temporary folder ("tarvelon-portas/<porta>.trava"), locked by
//     the process that chose it until that process ends, however it ends
//     (the system drops the lock), so no two test processes pick it;
//   - it was free a moment ago (bound once and closed).
// A program that binds ports at random may still take one in between; the
// servers of the stand-ins wait for a taken fixed port for a while
// (`ServidorHttp`), and the helpers that start the real program try another
// port (apoio::TelaPrograma, tests/js/apoio.mjs).
#pragma once

#include <optional>
#include <utility>

namespace substitutos {

/// The system's range for outgoing connections' local ports as read here
/// (inclusive): /proc/sys/net/ipv4/ip_local_port_range, else the usual
/// 32768-60999.
std::pair<int, int> faixa_de_saida();

/// A base port such that base + 1 ... base + `n` are free on 127.0.0.1 now,
/// lie outside every range for outgoing connections (see above) and are
/// reserved for this process until it ends. Chosen at random; none when no
/// such run of ports was found after many tries. Safe from any thread.
std::optional<int> reservar_portas(int n);

}  // namespace substitutos
