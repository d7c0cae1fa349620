// The event queue against its definition: events leave in (Time, ID) order
// whatever pushes, removals and draws came before, and a draw among the
// earliest events makes the draws, and picks the winner, of taking them all
// out in ID order, shuffling them and keeping the first.
#include "distsim/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/rand.h"

namespace distsim {
namespace {

TEST(EventQueueTest, PopsInTimeThenIDOrderAfterPushesRemovalsAndDraws) {
  base::Rand rng(7);
  auto names = std::make_shared<NameTable>();
  const NameID x = names->Intern("x");
  const NameID y = names->Intern("y");
  EventQueue queue(names);
  std::vector<SimEvent> all;
  for (std::uint64_t id = 1; id <= 300; ++id) {
    SimEvent e;
    e.Time = static_cast<std::uint64_t>(rng.Intn(20));  // many ties
    e.ID = id;
    e.Node = rng.Intn(3) == 0 ? x : y;
    all.push_back(e);
  }
  std::vector<SimEvent> shuffled = all;
  rng.Shuffle(static_cast<int>(shuffled.size()), [&](int i, int j) { std::swap(shuffled[i], shuffled[j]); });
  for (const SimEvent& e : shuffled) queue.Push(e);
  // Drop every "x" the way a crash does; the slots they free are reused.
  queue.RemoveIf([x](const SimEvent& e) { return e.Node == x; });
  for (std::uint64_t id = 301; id <= 320; ++id) {
    SimEvent e;
    e.Time = id % 7;
    e.ID = id;
    e.Node = y;
    all.push_back(e);
    queue.Push(e);
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  while (queue.Len() > 0) {
    const Event e = queue.HeapPop();
    EXPECT_EQ(e.NodeID, "y");
    got.emplace_back(e.Time, e.ID);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  for (const SimEvent& e : all) {
    if (e.Node != x) want.emplace_back(e.Time, e.ID);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// The draw among tied events against the way it is defined: take every event
// of the earliest time out in ID order, shuffle them, run the first and put
// the others back. Same generator, same winner, same draws, at every step.
TEST(EventQueueTest, DrawAmongEarliestMatchesPopAllShuffleAndPutBack) {
  for (std::int64_t seed = 0; seed < 30; ++seed) {
    SCOPED_TRACE(seed);
    base::Rand build(seed);
    auto names = std::make_shared<NameTable>();
    EventQueue queue(names);
    std::vector<SimEvent> model;
    const int count = 1 + build.Intn(200);
    for (int id = 1; id <= count; ++id) {
      SimEvent e;
      e.Time = static_cast<std::uint64_t>(build.Intn(1 + count / 8));
      e.ID = static_cast<std::uint64_t>(id);
      queue.Push(e);
      model.push_back(e);
    }
    base::Rand fast(seed + 1000);
    base::Rand slow(seed + 1000);
    while (!model.empty()) {
      std::sort(model.begin(), model.end(),
                [](const SimEvent& a, const SimEvent& b) { return a.Time != b.Time ? a.Time < b.Time : a.ID < b.ID; });
      std::size_t ready = 0;
      while (ready < model.size() && model[ready].Time == model[0].Time) ++ready;
      std::vector<SimEvent> tied(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(ready));
      slow.Shuffle(static_cast<int>(tied.size()), [&](int i, int j) { std::swap(tied[i], tied[j]); });
      const std::uint64_t want = tied.front().ID;
      model.erase(std::find_if(model.begin(), model.end(), [&](const SimEvent& e) { return e.ID == want; }));

      ASSERT_EQ(queue.PopDrawnAmongEarliest(fast).ID, want);
      ASSERT_EQ(queue.Len(), static_cast<int>(model.size()));
    }
    EXPECT_EQ(fast.Int63(), slow.Int63());  // the same number of draws
  }
}

// The same definition while the queue changes between draws, as a run
// changes it: new events at the earliest time (they join the tied ones) and
// after it, events earlier than everything queued (scenario code may queue
// into the past), events that come back under an older ID, and crashes that
// drop a node's events. Front must name the least event throughout.
TEST(EventQueueTest, DrawAmongEarliestMatchesModelWhilePushingAndRemovingBetweenDraws) {
  const auto byTimeID = [](const SimEvent& a, const SimEvent& b) {
    return a.Time != b.Time ? a.Time < b.Time : a.ID < b.ID;
  };
  for (std::int64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    base::Rand build(seed);
    auto names = std::make_shared<NameTable>();
    const NameID nodes[] = {names->Intern("a"), names->Intern("b"), names->Intern("c")};
    EventQueue queue(names);
    std::vector<SimEvent> model;
    std::vector<SimEvent> gone;  // drawn events, which may come back under their ID
    std::uint64_t nextID = 1000;  // IDs below 1000 are handed out shuffled at the start
    const auto push = [&](SimEvent e) {
      queue.Push(e);
      model.push_back(e);
    };
    std::vector<std::uint64_t> firstIDs;
    for (std::uint64_t id = 1; id <= 1 + static_cast<std::uint64_t>(build.Intn(300)); ++id) firstIDs.push_back(id);
    build.Shuffle(static_cast<int>(firstIDs.size()), [&](int i, int j) { std::swap(firstIDs[i], firstIDs[j]); });
    for (const std::uint64_t id : firstIDs) {
      SimEvent e;
      e.Time = 10 + static_cast<std::uint64_t>(build.Intn(6));
      e.ID = id;
      e.Node = nodes[build.Intn(3)];
      push(e);
    }
    base::Rand fast(seed + 1000);
    base::Rand slow(seed + 1000);
    for (int step = 0; step < 600 && !model.empty(); ++step) {
      std::sort(model.begin(), model.end(), byTimeID);
      ASSERT_EQ(queue.Front().ID, model.front().ID);
      const int op = build.Intn(10);
      if (op < 5) {
        std::size_t ready = 0;
        while (ready < model.size() && model[ready].Time == model[0].Time) ++ready;
        std::vector<SimEvent> tied(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(ready));
        slow.Shuffle(static_cast<int>(tied.size()), [&](int i, int j) { std::swap(tied[i], tied[j]); });
        const std::uint64_t want = tied.front().ID;
        const auto it = std::find_if(model.begin(), model.end(), [&](const SimEvent& e) { return e.ID == want; });
        gone.push_back(*it);
        model.erase(it);
        ASSERT_EQ(queue.PopDrawnAmongEarliest(fast).ID, want);
      } else if (op < 8) {
        SimEvent e;
        const std::uint64_t earliest = model.front().Time;
        // Mostly at or just after the earliest time, sometimes before it.
        e.Time = earliest + static_cast<std::uint64_t>(build.Intn(4)) - (earliest >= 2 && build.Intn(8) == 0 ? 2 : 0);
        e.ID = nextID++;
        e.Node = nodes[build.Intn(3)];
        push(e);
      } else if (op < 9 && !gone.empty()) {
        SimEvent e = gone[static_cast<std::size_t>(build.Intn(static_cast<int>(gone.size())))];
        gone.erase(std::find_if(gone.begin(), gone.end(), [&](const SimEvent& g) { return g.ID == e.ID; }));
        e.Time = model.front().Time + static_cast<std::uint64_t>(build.Intn(2));
        push(e);
      } else if (build.Intn(4) == 0) {
        const NameID crashed = nodes[build.Intn(3)];
        queue.RemoveIf([crashed](const SimEvent& e) { return e.Node == crashed; });
        std::erase_if(model, [crashed](const SimEvent& e) { return e.Node == crashed; });
      }
      ASSERT_EQ(queue.Len(), static_cast<int>(model.size()));
    }
    EXPECT_EQ(fast.Int63(), slow.Int63());  // the same number of draws
    // What is left leaves in (Time, ID) order.
    std::sort(model.begin(), model.end(), byTimeID);
    for (const SimEvent& e : model) ASSERT_EQ(queue.HeapPop().ID, e.ID);
  }
}

}  // namespace
}  // namespace distsim
