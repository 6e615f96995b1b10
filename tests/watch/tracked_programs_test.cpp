/*
 * Checks how watch cycles pick programs out of the process and connection lists, what they
 * remember about each and when they forget it. A test fills a `World` through `add` and `connect`,
 * moves its clock with `advance`, runs `cycle`, and reads the outcome from the world's state and
 * facts. Cycles share that state, so a result often depends on the time since an earlier cycle and
 * on which connections are still listed.
 */
#include <gtest/gtest.h>

#include "watch/watch_world.h"

namespace brevant::testing {
namespace {

// Gives the address of the entry inside `tracked`, not a copy. The next cycle can change that
// list, so the tests look the program up again after it.
const TrackedProgram* find(const World& world, uint32_t pid) {
  for (const TrackedProgram& p : world.state.tracked) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

// An outgoing connection from 10.0.0.2. The remote address comes first and the own one second, but
// the own port stands before the remote port; swapping either pair would still compile.
TcpConnection out(uint32_t pid, std::string remote, uint16_t local_port, uint16_t port = 443) {
  return TcpConnection{std::move(remote), "10.0.0.2", pid, local_port, port, false};
}

TEST(TrackedPrograms, ConnectionOpenedBeforeTheAgentStarted) {
  World world;
  // The last number is the program's age in seconds. It started an hour ago, yet its contact gets
  // the time of the cycle that first sees the connection.
  world.add(80, 4, "app.exe", "C:\\Users\\bob\\app.exe", 3600);
  world.connect(out(80, "93.184.216.9", 50000));
  world.cycle();
  const TrackedProgram* p = find(world, 80);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cmdline, std::nullopt);
  EXPECT_EQ(p->parent_name, "");
  EXPECT_EQ(p->remotes, (std::vector<RemoteEndpoint>{{"93.184.216.9", 443, {}}}));
  ASSERT_EQ(p->contacts.size(), 1u);
  EXPECT_EQ(p->contacts[0].times, std::vector<double>{world.now});
  // It was judged: its network memory was kept.
  EXPECT_EQ(world.state.baseline.size(), 1u);
  EXPECT_EQ(world.state.peer_endpoints.size(), 1u);
  EXPECT_TRUE(world.state.local_addresses.contains("10.0.0.2"));

  // The same connection again adds nothing; a new local port adds one contact.
  world.advance(5);
  world.cycle();
  EXPECT_EQ(find(world, 80)->contacts[0].times.size(), 1u);
  world.connect(out(80, "93.184.216.9", 50001));
  world.advance(5);
  world.cycle();
  // The two contact times are 10 seconds apart although three cycles ran at 5-second steps: the
  // middle one found no new local port.
  EXPECT_EQ(find(world, 80)->contacts[0].times, (std::vector<double>{world.now - 10, world.now}));
  EXPECT_EQ(find(world, 80)->remotes.size(), 1u);
}

TEST(TrackedPrograms, ContactsKeepTheNewest64) {
  World world;
  world.add(80, 4, "app.exe");
  for (uint16_t port = 0; port < 70; ++port) {
    world.connect(out(80, "93.184.216.9", static_cast<uint16_t>(50000 + port)));
    world.cycle();
    world.advance(1);
  }
  // Contacts fall at kT0 to kT0 + 69, one for each port. Keeping 64 of 70 drops the six oldest, so
  // the first one left is kT0 + 6.
  const std::vector<double>& times = find(world, 80)->contacts[0].times;
  ASSERT_EQ(times.size(), 64u);
  EXPECT_EQ(times.front(), kT0 + 6);
  EXPECT_EQ(times.back(), kT0 + 69);
}

TEST(TrackedPrograms, WhichAddressesAreRemembered) {
  World world;
  world.add(80, 4, "app.exe");
  world.connect(out(80, "0.0.0.0", 50000));
  world.connect(out(80, "", 50001));
  world.connect(out(80, "::", 50002));
  world.cycle();
  EXPECT_EQ(find(world, 80), nullptr);

  world.connect(out(80, "127.0.0.1", 50003, 8080));
  world.connect(TcpConnection{"45.33.32.156", "fe80::1", 80, 3389, 61000, true});
  world.cycle();
  const TrackedProgram* p = find(world, 80);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->remotes, (std::vector<RemoteEndpoint>{{"127.0.0.1", 8080, {}}}));
  ASSERT_EQ(p->inbound.size(), 1u);
  EXPECT_EQ(p->inbound[0].port, 3389);
  EXPECT_EQ(p->inbound[0].peers, (std::vector<InboundPeer>{{"45.33.32.156", world.now}}));
  // The loopback peer and the link-local own address stay out of the machine's tables.
  std::map<PeerEndpoint, double> peers{{{"45.33.32.156", 3389, "in"}, world.now}};
  EXPECT_EQ(world.state.peer_endpoints, peers);
  EXPECT_EQ(world.state.local_addresses, (std::map<std::string, double>{{"10.0.0.2", world.now}}));

  // Entries last seen more than an hour ago are forgotten.
  world.snapshot->lock()->connections.clear();
  world.advance(3600.5);
  world.cycle();
  EXPECT_TRUE(world.state.peer_endpoints.empty());
  EXPECT_TRUE(world.state.local_addresses.empty());
}

TEST(TrackedPrograms, UsableAddresses) {
  for (const char* yes : {"8.8.8.8", "10.1.2.3", "192.168.1.1", "fd00::1", "2001:db8::1"}) {
    EXPECT_TRUE(is_usable_address(yes)) << yes;
  }
  // Multicast addresses count as public in the address classes, and public is usable.
  for (const char* no :
       {"127.0.0.1", "169.254.1.1", "0.0.0.0", "::", "::1", "fe80::1", "febf::1", "x", ""}) {
    // febf::1 lies at the upper end of the link-local range fe80::/10, so comparing with the text
    // `fe80` alone would let it through. `x` and the empty text are no addresses at all.
    EXPECT_FALSE(is_usable_address(no)) << no;
  }
}

TEST(TrackedPrograms, ProcessListPass) {
  struct Case {
    const char* name;
    const char* parent;
    bool picked;
  };
  // No connection is added, so the choice rests on the program and its parent together:
  // `powershell.exe` is picked under `explorer.exe` but not under `cmd.exe`, while `cmd.exe` is
  // not picked under `explorer.exe`.
  const Case cases[] = {
      {"powershell.exe", "EXCEL.EXE", true}, {"powershell.exe", "explorer.exe", true},
      {"cmd.exe", "explorer.exe", false},    {"rundll32.exe", "explorer.exe", false},
      {"powershell.exe", "cmd.exe", false},  {"net.exe", "services.exe", true},
      {"powershell.exe", "w3wp.exe", true},  {"powershell.exe", "wmiprvse.exe", true},
      {"cmstp.exe", "powershell.exe", true}, {"cmstp.exe", "explorer.exe", false},
      {"invoice.exe", "outlook.exe", true},  {"notepad.exe", "explorer.exe", false},
  };
  for (const Case& c : cases) {
    World world;
    world.add(20, 4, c.parent, "C:\\Program Files\\x\\parent.exe", 100);
    world.add(21, 20, c.name, std::string("C:\\Users\\bob\\Downloads\\") + c.name, 5);
    world.cycle();
    const TrackedProgram* p = find(world, 21);
    EXPECT_EQ(p != nullptr, c.picked) << c.name << " from " << c.parent;
    if (p != nullptr) {
      EXPECT_EQ(p->parent_name, c.parent);
    }
  }
  // A parent row that started after the program is not its parent.
  World world;
  world.add(20, 4, "excel.exe", "", 1);
  world.add(21, 20, "powershell.exe", "", 5);
  world.cycle();
  EXPECT_EQ(find(world, 21), nullptr);
}

TEST(TrackedPrograms, GoneProgramsAreDroppedAfter30Seconds) {
  // Time counts from the cycle that last saw the program: 29 seconds later the entry is still
  // there, 31 seconds later it is gone.
  for (auto [wait, kept] : {std::pair{29.0, true}, {31.0, false}}) {
    World world;
    world.add(20, 4, "excel.exe", "", 100);
    world.add(21, 20, "powershell.exe", "", 5);
    world.cycle();
    world.fake.processes.remove(21);
    world.sync();
    world.advance(wait);
    world.cycle();
    EXPECT_EQ(find(world, 21) != nullptr, kept) << wait;
  }
}

TEST(TrackedPrograms, CommandLinesAreReadAtMost64PerCycle) {
  World world;
  world.add(20, 4, "excel.exe", "", 100);
  for (uint32_t pid = 100; pid < 170; ++pid) {
    world.add(pid, 20, "powershell.exe", "", 5, "powershell -c " + std::to_string(pid));
  }
  world.fake.processes.clear_queries();
  world.cycle();
  EXPECT_EQ(world.fake.processes.queries("command_line").size(), 64u);
  EXPECT_EQ(find(world, 163)->cmdline, "powershell -c 163");
  // Pids 100 to 163 use up the 64 reads; 164 to 169 get an empty text instead of staying without a
  // value, which settles them for later cycles.
  EXPECT_EQ(find(world, 164)->cmdline, "");
  EXPECT_EQ(find(world, 169)->cmdline, "");
  // An empty command line is never read again.
  world.fake.processes.clear_queries();
  world.cycle();
  EXPECT_TRUE(world.fake.processes.queries("command_line").empty());
}

TEST(TrackedPrograms, ReusedPidNeverLendsItsCommandLine) {
  World world;
  world.add(90, 4, "powershell.exe", "", 5, "powershell -c secret");
  TrackedProgram old;
  old.name = "powershell.exe";
  old.pid = 90;
  // The remembered program started 500 seconds ago, the running one with pid 90 just 5. Since the
  // start times differ, the entry gets an empty text and not the command line of the newer
  // process.
  old.start = filetime_of(world.now - 500);
  old.first_seen = old.last_seen = world.now;
  world.state.tracked.push_back(old);
  world.cycle();
  EXPECT_EQ(find(world, 90)->cmdline, "");
}

TEST(TrackedPrograms, SignaturesAreQueuedOnceAndNeverForTheWindowsFolder) {
  World world;
  world.add(20, 4, "excel.exe", "", 100);
  world.add(21, 20, "powershell.exe", "C:\\Windows\\System32\\powershell.exe", 5);
  world.add(22, 20, "pwsh.exe", "C:\\Users\\bob\\pwsh.exe", 5);
  world.cycle();
  world.cycle();
  EXPECT_EQ(world.facts.lock()->signature_queue,
            std::vector<std::string>{"C:\\Users\\bob\\pwsh.exe"});
  // A later full refresh answered for it.
  {
    // The test plays the part of the checker: it takes the path off the queue and stores a result
    // under it. The inner block gives the lock back before the next cycle, which needs the same
    // facts.
    auto facts = world.facts.lock();
    facts->signature_queue.clear();
    facts->signature_results["C:\\Users\\bob\\pwsh.exe"] = {"signed", "Bob"};
  }
  world.cycle();
  EXPECT_EQ(find(world, 22)->signature, (SignatureResult{"signed", "Bob"}));
  EXPECT_EQ(find(world, 21)->signature, std::nullopt);
  EXPECT_TRUE(world.facts.lock()->signature_queue.empty());
}

TEST(TrackedPrograms, DnsNamesAreCopiedAtMostEveryMinute) {
  World world;
  world.add(80, 4, "app.exe");
  world.facts.lock()->dns_names = {{"93.184.216.9", {"b.example", "a.example"}}};
  world.connect(out(80, "93.184.216.9", 50000));
  world.state.watched_hosts = {{"93.184.216.9", "watched.example"}};
  world.cycle();
  EXPECT_EQ(find(world, 80)->remotes[0].names,
            (std::vector<std::string>{"a.example", "b.example", "~watched.example"}));

  world.facts.lock()->dns_names = {{"93.184.216.10", {"c.example"}}};
  world.connect(out(80, "93.184.216.10", 50001));
  // The first cycle copied the names, so 59 seconds later the old copy still serves and the new
  // remote has no names. One second more makes 60, and the next copy fills them in.
  world.advance(59);
  world.cycle();
  EXPECT_TRUE(find(world, 80)->remotes[1].names.empty());
  world.advance(1);
  world.cycle();
  EXPECT_EQ(find(world, 80)->remotes[1].names, std::vector<std::string>{"c.example"});
  // Names are only ever added.
  EXPECT_EQ(find(world, 80)->remotes[0].names.size(), 3u);
}

TEST(TrackedPrograms, LongLivedProgramsStayBounded) {
  World world;
  world.add(80, 4, "app.exe");
  for (int i = 0; i < 300; ++i) {
    world.connect(out(80, "93.184.216." + std::to_string(i % 250), static_cast<uint16_t>(40000 + i),
                      static_cast<uint16_t>(1000 + i)));
  }
  world.cycle();
  const TrackedProgram* p = find(world, 80);
  EXPECT_EQ(p->remotes.size(), 256u);
  EXPECT_EQ(p->contacts.size(), 256u);
  EXPECT_EQ(p->connections_seen.size(), 300u);
  // Closed connections leave the seen set; open ones stay and are not counted again.
  world.snapshot->lock()->connections.resize(1);
  world.advance(1);
  world.cycle();
  EXPECT_EQ(find(world, 80)->connections_seen.size(), 1u);
}

TEST(TrackedPrograms, InboundPeersKeepTheNewest256OverAllPorts) {
  World world;
  world.add(80, 4, "server.exe");
  auto peer = [](int n, uint16_t port) {
    return TcpConnection{"10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250),
                         "10.0.0.2", 80, port, static_cast<uint16_t>(30000 + n), true};
  };
  for (int n = 0; n < 200; ++n) world.connect(peer(n, 8080));
  world.cycle();
  // Clearing the list leaves the first 200 peers with the time of the first cycle. If they stayed
  // open they would count as just seen too, and age could not decide which ones go.
  world.snapshot->lock()->connections.clear();
  for (int n = 200; n < 300; ++n) world.connect(peer(n, 8443));
  world.advance(1);
  world.cycle();
  // 44 of the 200 peers seen first go; the 100 seen last all stay.
  const TrackedProgram* p = find(world, 80);
  ASSERT_EQ(p->inbound.size(), 2u);
  EXPECT_EQ(p->inbound[0].peers.size(), 156u);
  EXPECT_EQ(p->inbound[1].peers.size(), 100u);
}

}  // namespace
}  // namespace brevant::testing
