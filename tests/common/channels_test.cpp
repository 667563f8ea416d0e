/*
 * Checks one-shot and watch channels, first through probes that give both the same shape, then
 * directly for the values they carry. A probe pairs a wait with closures that deliver a value or
 * drop the sender, so one table can run each kind of wait against each event. The events come from
 * a second thread after a short sleep, by which time the wait is normally blocked.
 */
#include "common/channels.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// One channel seen through what every wait test needs of it.
struct Probe {
  // The deadline is a point in time, not a length, and a cancel token may end the wait before it.
  std::function<WaitStatus(steady_clock::time_point, const CancelToken*)> wait;
  std::function<void()> deliver;
  std::function<void()> close;
};

Probe oneshot_probe() {
  auto [sender, receiver] = oneshot::channel<int>();
  // std::function needs copyable closures, so the ends sit behind shared pointers. The optional
  // lets close destroy the sender while the closures that refer to it live on.
  auto tx = std::make_shared<std::optional<oneshot::Sender<int>>>(std::move(sender));
  auto rx = std::make_shared<oneshot::Receiver<int>>(std::move(receiver));
  return {[rx](auto deadline, auto cancel) { return rx->wait_until(deadline, cancel); },
          [tx] { (*tx)->send(7); }, [tx] { tx->reset(); }};
}

// The same channel through recv_until, which must take the value it reports.
Probe oneshot_recv_probe() {
  auto [sender, receiver] = oneshot::channel<int>();
  auto tx = std::make_shared<std::optional<oneshot::Sender<int>>>(std::move(sender));
  auto rx = std::make_shared<oneshot::Receiver<int>>(std::move(receiver));
  return {[rx](auto deadline, auto cancel) {
            Received<int> got = rx->recv_until(deadline, cancel);
            // The value must be there exactly when the status is Ready: 7 is what deliver sends,
            // and any other status must come with an empty value.
            EXPECT_EQ(got.value, got.status == WaitStatus::Ready ? std::optional(7) : std::nullopt);
            return got.status;
          },
          [tx] { (*tx)->send(7); }, [tx] { tx->reset(); }};
}

Probe watch_probe() {
  auto [sender, receiver] = watch::channel<int>(0);
  auto tx = std::make_shared<std::optional<watch::Sender<int>>>(std::move(sender));
  // The wait asks for a version after 0, the one the channel starts with, so the single send of 7
  // is enough to end it.
  return {[receiver](auto deadline, auto cancel) { return receiver.wait_changed(0, deadline, cancel); },
          [tx] { (*tx)->send(7); }, [tx] { tx->reset(); }};
}

enum class Event { Deliver, Close, Cancel, Nothing };

TEST(Channels, BlockedWaitEndsAtOnceOnItsEventOrAtItsDeadline) {
  const struct {
    Event event;
    WaitStatus expected;
  } cases[] = {
      {Event::Deliver, WaitStatus::Ready},
      {Event::Close, WaitStatus::Closed},
      {Event::Cancel, WaitStatus::Cancelled},
      {Event::Nothing, WaitStatus::TimedOut},
  };
  const struct {
    const char* name;
    Probe (*make)();
  } channels[] = {
      {"oneshot", oneshot_probe}, {"oneshot recv_until", oneshot_recv_probe}, {"watch", watch_probe}};
  for (const auto& channel : channels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << channel.name << " event " << static_cast<int>(c.event));
      const Probe probe = channel.make();
      CancelToken cancel;
      // Ten seconds is far above the two allowed below, so a quick return can only come from the
      // event. The case without an event has to sit out its limit and keeps it short.
      const auto limit = c.event == Event::Nothing ? 50ms : 10s;
      // Declared after the probe and the token, so it is joined before the objects it uses are
      // destroyed.
      std::jthread actor([&] {
        std::this_thread::sleep_for(20ms);
        if (c.event == Event::Deliver) probe.deliver();
        if (c.event == Event::Close) probe.close();
        if (c.event == Event::Cancel) cancel.cancel();
      });
      const auto start = steady_clock::now();
      EXPECT_EQ(probe.wait(start + limit, &cancel), c.expected);
      const auto elapsed = steady_clock::now() - start;
      if (c.event == Event::Nothing) {
        // The deadline is counted from start, so a shorter elapsed time would mean that the wait
        // gave up early.
        EXPECT_GE(elapsed, limit);
      } else {
        EXPECT_LT(elapsed, 2s);
      }
    }
  }
}

TEST(Channels, AnAlreadyCancelledWaitReturnsAtOnceUnlessTheOutcomeIsKnown) {
  CancelToken cancel;
  cancel.cancel();
  const auto far = steady_clock::now() + 10s;
  for (auto make : {oneshot_probe, oneshot_recv_probe, watch_probe}) {
    const Probe probe = make();
    // Nothing has been sent yet, so the cancel decides. Once a value is there, the same cancelled
    // token no longer hides it and the wait reports Ready.
    EXPECT_EQ(probe.wait(far, &cancel), WaitStatus::Cancelled);
    probe.deliver();
    EXPECT_EQ(probe.wait(far, &cancel), WaitStatus::Ready);
  }
}

TEST(Oneshot, CarriesOneMoveOnlyValueAndClosesWhenTheSenderIsDropped) {
  auto [sender, receiver] = oneshot::channel<std::unique_ptr<std::string>>();
  std::jthread producer([tx = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(std::make_unique<std::string>("done"));
    // A second send has no effect: the receiver gets the first value, whether it has taken it by
    // now or not.
    tx.send(std::make_unique<std::string>("ignored"));
  });
  auto value = receiver.recv();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, "done");

  auto [unsent, waiting] = oneshot::channel<int>();
  std::jthread dropper([tx = std::move(unsent)]() mutable {
    std::this_thread::sleep_for(10ms);
    // Moving the sender into a local destroys it at the end of this body, which closes the channel
    // without a value.
    auto gone = std::move(tx);
  });
  EXPECT_EQ(waiting.recv(), std::nullopt);
  // An empty recv does not say why it is empty; the status does, and it stays Closed on later
  // waits.
  EXPECT_EQ(waiting.wait_until(steady_clock::now() + 10s), WaitStatus::Closed);
}

TEST(Oneshot, TryRecvAndRecvUntilTakeTheValueOnce) {
  auto [sender, receiver] = oneshot::channel<std::unique_ptr<std::string>>();
  // Empty here means not sent yet, while the channel is still open.
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  sender.send(std::make_unique<std::string>("done"));
  Received<std::unique_ptr<std::string>> got = receiver.recv_until(steady_clock::now() + 10s);
  ASSERT_EQ(got.status, WaitStatus::Ready);
  EXPECT_EQ(**got.value, "done");
  // Taken: the channel is spent, so later receives report it closed and empty.
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  EXPECT_EQ(receiver.recv_until(steady_clock::now() + 10s).status, WaitStatus::Closed);

  auto [late_sender, late] = oneshot::channel<int>();
  late_sender.send(3);
  EXPECT_EQ(late.try_recv(), 3);
  EXPECT_EQ(late.try_recv(), std::nullopt);
}

TEST(Watch, ReadersSeeTheLatestValueAndClosesWithTheLastSender) {
  auto [sender, receiver] = watch::channel<std::string>("initial");
  EXPECT_EQ(receiver.get(), "initial");
  // The initial value is version 0, and each send adds one.
  EXPECT_EQ(receiver.version(), 0u);

  auto copy = std::make_optional(sender);
  copy->send("second");
  sender.send("third");
  const auto reader = receiver;
  // A reader sees only the newest value: "second" was replaced before anyone read it, though it
  // still counts in the version.
  EXPECT_EQ(reader.get(), "third");
  EXPECT_EQ(reader.version(), 2u);
  // Version 2 is newer than 1, so this returns at once. Asking for a change after 2 finds nothing
  // newer and times out.
  EXPECT_EQ(reader.wait_changed(1, steady_clock::now() + 10s), WaitStatus::Ready);
  EXPECT_EQ(reader.wait_changed(2, steady_clock::now() + 10ms), WaitStatus::TimedOut);

  copy.reset();
  // One of the two senders is left, so the channel is still open and the wait times out as before.
  EXPECT_EQ(reader.wait_changed(2, steady_clock::now() + 10ms), WaitStatus::TimedOut);
  { auto last = std::move(sender); }
  // With the last sender gone no change can come, so the wait ends as Closed. The last value stays
  // readable.
  EXPECT_EQ(reader.wait_changed(2, steady_clock::now() + 10s), WaitStatus::Closed);
  EXPECT_EQ(reader.get(), "third");
}

}  // namespace
