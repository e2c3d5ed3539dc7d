// The presenter base with a recording back end: connection states, paint
// modes, UI drawers, UI-thread painting, vertical-blank pacing and the report
// of a lost graphics device.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/ui/presenter.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ui_fakes.h"

namespace {

using qel::test::FakeDisplayOutput;
using qel::test::FakePresenter;
using qel::test::FakeWindow;
using qel::test::HeadlessAppContext;
using qel::test::RecordingUIDrawer;
using qel::test::ScopedSetting;
using qel::ui::Presenter;
using PaintMode = Presenter::PaintMode;
using State = Presenter::SurfacePaintConnectionState;
using ConnectResult = Presenter::SurfacePaintConnectResult;
using PaintResult = Presenter::PaintResult;

// Ends a wait for a vertical blank that should never have started: after
// the delay it ticks the output and notes that it had to.
class Rescue {
 public:
  // The thread starts while the object is being built and captures `this`, so the members it reads
  // must already exist by then. It either sees `done_` in time and leaves quietly, or gives up
  // after two seconds and ticks the output itself.
  explicit Rescue(std::shared_ptr<FakeDisplayOutput> output)
      : thread_([this, output = std::move(output)] {
          if (!qel::test::PollUntil([this] { return done_.load(); }, std::chrono::seconds(2))) {
            // Set before the tick, so the flag is already up when the tick lets the blocked paint
            // go on. The test then fails on an expectation instead of hanging.
            rescued_.store(true);
            output->Tick(1000);
          }
        }) {}
  // True when a paint had to be rescued.
  bool Finish() {
    // Must come before the join, which would otherwise last the full two seconds and end in a
    // rescue nobody needed. After the join `rescued_` can no longer change. Call this on each
    // Rescue: destroying a thread that is still joinable ends the process.
    done_.store(true);
    thread_.join();
    return rescued_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> rescued_{false};
  // Declared last because members are initialized in order of declaration: both flags have their
  // values before the thread can touch them.
  std::thread thread_;
};

// Holds one context, window and presenter for each test. Nothing is opened at construction, so a
// test can still change the fakes, such as the opening size or the connect result, before it calls
// Attach().
class PresenterTest : public ::testing::Test {
 protected:
  PresenterTest() : window_(context_, "Presenter", 1280, 720) {}

  // Opens the window with the presenter attached: one surface of the
  // window's size.
  void Attach() {
    // Set before opening, so that opening the window already makes the surface and the first
    // connection attempt. A failed ASSERT in this helper leaves only the helper; the calling test
    // runs on.
    window_.SetPresenter(&presenter_);
    ASSERT_TRUE(window_.Open());
    ASSERT_NE(presenter_.surface(), nullptr);
  }
  // A running total since the window was made. Tests store it and compare against stored value +
  // 1, which leaves out requests made by the setup.
  int paint_requests() const { return window_.calls().request_paint; }
  std::size_t paint_count() const { return presenter_.paints().size(); }

  HeadlessAppContext context_;
  FakeWindow window_;
  FakePresenter presenter_;
};

TEST_F(PresenterTest, ZeroSizedSurfaceStaysUnconnectedUntilTheFirstRealSize) {
  // Has to be set before Attach(), which opens the window with this size.
  window_.open_physical_width = 0;
  window_.open_physical_height = 0;
  Attach();
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kNotConnected);
  EXPECT_EQ(presenter_.paint_mode(), PaintMode::kNoPainting);
  EXPECT_TRUE(presenter_.connects().empty());
  // Read after opening, so the + 1 below counts just the request made by the first real size.
  int requests = paint_requests();

  ASSERT_TRUE(window_.ReportSize(800, 600));

  ASSERT_EQ(presenter_.connects().size(), 1u);
  EXPECT_EQ(presenter_.connects()[0].width, 800u);
  EXPECT_EQ(presenter_.connects()[0].height, 600u);
  EXPECT_FALSE(presenter_.connects()[0].was_paintable);
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kConnected);
  EXPECT_EQ(presenter_.connected_width(), 800u);
  EXPECT_EQ(presenter_.connected_height(), 600u);
  EXPECT_EQ(presenter_.paint_mode(), PaintMode::kPaintGuestOutputOnRefreshThread);
  EXPECT_EQ(paint_requests(), requests + 1);

  // Back to nothing: disconnected, nothing painted.
  ASSERT_TRUE(window_.ReportSize(0, 600));
  // One zero side is enough: 0 by 600 counts as no area and drops the connection, although the
  // height is unchanged.
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kNotConnected);
  EXPECT_EQ(presenter_.disconnects(), 1);
  EXPECT_EQ(presenter_.connected_width(), 0u);
  EXPECT_EQ(presenter_.paint_mode(), PaintMode::kNoPainting);
}

TEST_F(PresenterTest, ConnectResultsSetTheStateAndAskForTheFirstPaint) {
  struct Case {
    const char* name;
    ConnectResult result;
    State state;
    PaintMode mode;
    bool paint_requested;
  } cases[] = {
      {"succeeded", ConnectResult::kConnectSucceeded, State::kConnected,
       PaintMode::kPaintGuestOutputOnRefreshThread, true},
      {"content lost", ConnectResult::kConnectSucceededContentLost, State::kConnected,
       PaintMode::kPaintGuestOutputOnRefreshThread, true},
      {"retry later", ConnectResult::kConnectFailedRetryLater, State::kNotConnected,
       PaintMode::kNoPainting, false},
      {"unusable", ConnectResult::kConnectFailedSurfaceUnusable, State::kSurfaceUnusable,
       PaintMode::kNoPainting, false},
  };
  // Each case builds its own window and presenter, so connection counts and paint requests start
  // from zero and can be compared with absolute numbers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window(context_, "Case", 640, 480);
    FakePresenter presenter;
    // The connection is tried inside Open(), so the result must be chosen first.
    presenter.connect_result = c.result;
    window.SetPresenter(&presenter);
    ASSERT_TRUE(window.Open());
    EXPECT_EQ(presenter.connects().size(), 1u);
    EXPECT_EQ(presenter.surface_paint_connection_state(), c.state);
    EXPECT_EQ(presenter.paint_mode(), c.mode);
    EXPECT_EQ(window.calls().request_paint, c.paint_requested ? 1 : 0);
    // The constructor arguments are 640 by 480, yet 1280 is expected: what gets connected is the
    // physical size the fake window opens with. Both kinds of failure leave the width at 0.
    EXPECT_EQ(presenter.connected_width(), c.state == State::kConnected ? 1280u : 0u);
  }
}

TEST_F(PresenterTest, ReconnectingOnResizeRepaintsOnlyWhenTheContentIsLost) {
  struct Case {
    const char* name;
    ConnectResult result;
    bool paint_requested;
  } cases[] = {
      {"content kept", ConnectResult::kConnectSucceeded, false},
      {"content lost", ConnectResult::kConnectSucceededContentLost, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window(context_, "Case", 640, 480);
    FakePresenter presenter;
    window.SetPresenter(&presenter);
    ASSERT_TRUE(window.Open());
    window.ReportPaint(false);  // takes the first paint's request
    // Taken once the first paint has used up its request, so that a request caused by the resize
    // shows up as a separate one.
    int requests = window.calls().request_paint;

    presenter.connect_result = c.result;
    ASSERT_TRUE(window.ReportSize(800, 600));

    ASSERT_EQ(presenter.connects().size(), 2u);
    // The surface was connected and paintable when the resize arrived, unlike in a first
    // connection, where this is false.
    EXPECT_TRUE(presenter.connects()[1].was_paintable);
    EXPECT_EQ(presenter.connected_width(), 800u);
    // A back end that kept its content needs no new paint (+ 0). One that lost it would leave the
    // window without an image until something else painted, so it gets one request (+ 1).
    EXPECT_EQ(window.calls().request_paint, requests + (c.paint_requested ? 1 : 0));
  }
}

TEST_F(PresenterTest, ResizeTakesPresentationAwayFromTheRefreshThread) {
  Attach();
  ASSERT_EQ(presenter_.paint_mode(), PaintMode::kPaintGuestOutputOnRefreshThread);
  ASSERT_TRUE(window_.ReportSize(1024, 768));
  ASSERT_EQ(presenter_.connects().size(), 2u);
  // The mode recorded during the connect call itself. While the swap chain is being changed the
  // presenter is in UI-thread mode, which keeps the refresh thread from presenting to it; the line
  // below checks that the mode is handed back afterwards.
  EXPECT_EQ(presenter_.connects()[1].paint_mode, PaintMode::kPaintOnUIThread);
  EXPECT_EQ(presenter_.paint_mode(), PaintMode::kPaintGuestOutputOnRefreshThread);
}

TEST_F(PresenterTest, UnusableSurfaceIsRetriedOnlyWhenReplaced) {
  presenter_.connect_result = ConnectResult::kConnectFailedSurfaceUnusable;
  Attach();
  ASSERT_EQ(presenter_.surface_paint_connection_state(), State::kSurfaceUnusable);
  // From here on a connection attempt would succeed, so a count that stays at 1 shows that none
  // was made, rather than that another one failed.
  presenter_.connect_result = ConnectResult::kConnectSucceeded;

  ASSERT_TRUE(window_.ReportSize(800, 600));
  // Even a forced paint neither reconnects nor paints an unusable surface.
  window_.ReportPaint(true);
  EXPECT_EQ(presenter_.connects().size(), 1u);
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kSurfaceUnusable);
  EXPECT_EQ(paint_count(), 0u);

  // A new surface: detach and attach again.
  window_.SetPresenter(nullptr);
  // Attaching again brings a new surface, which clears the unusable state. That makes the second
  // connection attempt, this time with the result set to succeed.
  window_.SetPresenter(&presenter_);
  EXPECT_EQ(presenter_.connects().size(), 2u);
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kConnected);
}

TEST_F(PresenterTest, RetryLaterFailureIsRetriedOnTheNextResize) {
  presenter_.connect_result = ConnectResult::kConnectFailedRetryLater;
  Attach();
  ASSERT_EQ(presenter_.surface_paint_connection_state(), State::kNotConnected);
  presenter_.connect_result = ConnectResult::kConnectSucceeded;
  // The same resize that an unusable surface ignores leads to a second attempt here, because a
  // retry-later failure leaves the state at not connected.
  ASSERT_TRUE(window_.ReportSize(800, 600));
  EXPECT_EQ(presenter_.connects().size(), 2u);
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kConnected);
}

TEST_F(PresenterTest, DetachingDisconnectsAndStopsPainting) {
  Attach();
  ASSERT_EQ(presenter_.surface_paint_connection_state(), State::kConnected);
  window_.SetPresenter(nullptr);
  EXPECT_EQ(presenter_.disconnects(), 1);
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kNotConnected);
  EXPECT_EQ(presenter_.paint_mode(), PaintMode::kNoPainting);
  EXPECT_EQ(presenter_.window(), nullptr);
  EXPECT_EQ(presenter_.surface(), nullptr);
}

// A suboptimal present marks the connection outdated only if an earlier present on it was optimal.
// For example, presented then suboptimal gives kConnectedOutdated, while suboptimal twice stays
// kConnected. Without that distinction, a surface that is suboptimal from the start could be
// reconnected over and over.
TEST_F(PresenterTest, PaintResultsDecideWhetherTheSwapChainIsRecreated) {
  struct Case {
    const char* name;
    std::vector<PaintResult> results;
    State state;
  } cases[] = {
      {"suboptimal from the first present is kept", {PaintResult::kPresentedSuboptimal},
       State::kConnected},
      {"suboptimal twice without a present is kept",
       {PaintResult::kPresentedSuboptimal, PaintResult::kPresentedSuboptimal},
       State::kConnected},
      {"suboptimal after a present is recreated",
       {PaintResult::kPresented, PaintResult::kPresentedSuboptimal}, State::kConnectedOutdated},
      {"outdated is recreated", {PaintResult::kNotPresentedConnectionOutdated},
       State::kConnectedOutdated},
      {"not presented keeps the connection", {PaintResult::kNotPresented}, State::kConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window(context_, "Case", 640, 480);
    FakePresenter presenter;
    window.SetPresenter(&presenter);
    ASSERT_TRUE(window.Open());
    for (PaintResult result : c.results) {
      presenter.QueuePaintResults({result});
      // Forced, so that each queued result meets a paint of its own even when no request is
      // pending.
      window.ReportPaint(true);
    }
    EXPECT_EQ(presenter.paints().size(), c.results.size());
    EXPECT_EQ(presenter.surface_paint_connection_state(), c.state);
    // Marking the connection outdated does not reconnect by itself; that is left to a later paint,
    // so there is still one connection here.
    EXPECT_EQ(presenter.connects().size(), 1u);
  }
}

TEST_F(PresenterTest, OutdatedConnectionIsRecreatedAtTheNextPaint) {
  Attach();
  window_.ReportPaint(false);
  presenter_.QueuePaintResults({PaintResult::kNotPresentedConnectionOutdated});
  int requests = paint_requests();
  window_.ReportPaint(true);
  ASSERT_EQ(presenter_.surface_paint_connection_state(), State::kConnectedOutdated);
  EXPECT_EQ(presenter_.paint_mode(), PaintMode::kNoPainting);
  // The reconnection is asked for at once.
  EXPECT_EQ(paint_requests(), requests + 1);

  // Not forced: the request made by the outdated paint is enough to reconnect and paint.
  window_.ReportPaint(false);
  ASSERT_EQ(presenter_.connects().size(), 2u);
  // An outdated connection no longer counts as paintable, so the back end is told false here,
  // while a resize of a working connection tells it true.
  EXPECT_FALSE(presenter_.connects()[1].was_paintable);
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kConnected);
  // Three paints: the first one after attaching, the one that came back outdated, and the one
  // right after reconnecting.
  EXPECT_EQ(paint_count(), 3u);
  EXPECT_EQ(presenter_.paint_mode(), PaintMode::kPaintGuestOutputOnRefreshThread);
}

TEST_F(PresenterTest, PaintModeFollowsTheSettingAndTheDrawers) {
  struct Case {
    const char* setting;
    PaintMode without_drawers;
  } cases[] = {
      {"true", PaintMode::kPaintGuestOutputOnRefreshThread},
      {"false", PaintMode::kPaintOnUIThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Set before the presenter exists and kept for one round of the loop, so the second case does
    // not inherit the value of the first.
    ScopedSetting setting("host_present_from_non_ui_thread", c.setting);
    FakeWindow window(context_, "Case", 640, 480);
    FakePresenter presenter;
    window.SetPresenter(&presenter);
    ASSERT_TRUE(window.Open());
    window.ReportPaint(false);
    EXPECT_EQ(presenter.paint_mode(), c.without_drawers);

    RecordingUIDrawer dialog;
    int requests = window.calls().request_paint;
    presenter.AddUIDrawerFromUIThread(&dialog, 10);
    // One registered drawer is enough to move painting to the UI thread, whatever the setting
    // says, since drawers run there.
    EXPECT_EQ(presenter.paint_mode(), PaintMode::kPaintOnUIThread);
    EXPECT_EQ(window.calls().request_paint, requests + 1);
    window.ReportPaint(false);
    EXPECT_EQ(dialog.draws, 1);
    ASSERT_FALSE(presenter.paints().empty());
    EXPECT_TRUE(presenter.paints().back().execute_ui_drawers);

    // Hiding the last overlay hands presentation back and paints it away.
    requests = window.calls().request_paint;
    std::size_t paints = presenter.paints().size();
    presenter.RemoveUIDrawerFromUIThread(&dialog);
    EXPECT_EQ(presenter.paint_mode(), c.without_drawers);
    EXPECT_EQ(window.calls().request_paint, requests + 1);
    // This paint is needed even though no drawer is left: the last image presented still shows the
    // dialog and has to be replaced by one without it.
    window.ReportPaint(false);
    ASSERT_EQ(presenter.paints().size(), paints + 1);
    EXPECT_FALSE(presenter.paints().back().execute_ui_drawers);
    EXPECT_EQ(dialog.draws, 1);
  }
}

TEST_F(PresenterTest, SurfaceWithImplicitVsyncPaintsOnTheUIThread) {
  // Set before attaching because the mode is settled on connecting. No drawer is registered here,
  // and the other tests without drawers get the refresh-thread mode, so the surface's vsync alone
  // makes the difference.
  presenter_.connect_vsync_implicit = true;
  Attach();
  EXPECT_EQ(presenter_.paint_mode(), PaintMode::kPaintOnUIThread);
}

TEST_F(PresenterTest, UIPaintWithoutRequestDrawersOrForceDoesNothing) {
  Attach();
  window_.ReportPaint(false);  // the paint the connection asked for
  ASSERT_EQ(paint_count(), 1u);
  // The only request has been used up, so neither of these two paints reaches the back end.
  window_.ReportPaint(false);
  window_.ReportPaint(false);
  EXPECT_EQ(paint_count(), 1u);
  window_.ReportPaint(true);
  EXPECT_EQ(paint_count(), 2u);
  // A UI-thread paint runs no drawers when none are registered.
  EXPECT_FALSE(presenter_.paints().back().execute_ui_drawers);
  EXPECT_EQ(presenter_.paints().back().thread, std::this_thread::get_id());
}

TEST_F(PresenterTest, SurfaceOnNoMonitorIsNotPainted) {
  presenter_.monitor = qel::ui::kNoMonitor;
  Attach();
  RecordingUIDrawer dialog;
  presenter_.AddUIDrawerFromUIThread(&dialog, 1);
  // Being on no monitor outweighs everything that would normally lead to a paint: the pending
  // request, the registered drawer and the force flag.
  window_.ReportPaint(true);
  EXPECT_EQ(paint_count(), 0u);
  EXPECT_EQ(dialog.draws, 0);

  // The window moves onto a monitor.
  presenter_.monitor = 7;
  window_.ReportMonitorChange(false);
  window_.ReportPaint(false);
  // One paint in total, so the forced attempt made without a monitor did not reach the back end at
  // all.
  EXPECT_EQ(paint_count(), 1u);
  EXPECT_EQ(dialog.draws, 1);
}

TEST_F(PresenterTest, ZOrderClashIsRefused) {
  Attach();
  qel::test::LogCapture capture;
  std::vector<const RecordingUIDrawer*> order;
  RecordingUIDrawer first, second, third;
  first.order = second.order = third.order = &order;
  presenter_.AddUIDrawerFromUIThread(&first, 10);
  presenter_.AddUIDrawerFromUIThread(&second, 10);
  presenter_.AddUIDrawerFromUIThread(&third, 20);
  // A registered drawer refused at a taken z-order stays where it was.
  presenter_.AddUIDrawerFromUIThread(&first, 20);
  // Two refusals: `second` at 10, held by `first`, and then `first` at 20, held by `third`.
  EXPECT_EQ(capture.Count(spdlog::level::warn, "is already taken", "core"), 2);

  window_.ReportPaint(false);
  // `first` still runs before `third`, so the refused move did not take it off the list. `second`
  // was never registered and does not run.
  EXPECT_EQ(order, (std::vector<const RecordingUIDrawer*>{&first, &third}));
  EXPECT_EQ(second.draws, 0);
  // Drawers are given the size of the surface, here the 1280 by 720 the window opened with.
  EXPECT_EQ(first.last_width, 1280u);
  EXPECT_EQ(first.last_height, 720u);
}

TEST_F(PresenterTest, DrawersRunLowestZOrderFirstOncePerPass) {
  struct Case {
    const char* name;
    // Runs in the draw of `first` (z 10); `second` is at 20, `third` at 30.
    std::function<void(Presenter&, RecordingUIDrawer& first, RecordingUIDrawer& second,
                       RecordingUIDrawer& third)>
        in_first;
    // The numbers stand for the drawers: 1 is `first`, 2 is `second` and 3 is `third`, whatever
    // z-order they have at the time.
    std::vector<int> first_pass;
    std::vector<int> second_pass;
  } cases[] = {
      {"no change", nullptr, {1, 2, 3}, {1, 2, 3}},
      {"moves itself above the others: not drawn twice",
       [](Presenter& p, RecordingUIDrawer& a, RecordingUIDrawer&, RecordingUIDrawer&) {
         // Adding a registered drawer at a free z-order moves it. The first pass still runs 1, 2,
         // 3 and does not meet 1 again at 40; the next pass follows the new order 20, 30, 40,
         // which is 2, 3, 1.
         p.AddUIDrawerFromUIThread(&a, 40);
       },
       {1, 2, 3},
       {2, 3, 1}},
      {"removes the next one",
       [](Presenter& p, RecordingUIDrawer&, RecordingUIDrawer& b, RecordingUIDrawer&) {
         // The drawer removed here has not run yet in this pass, so the pass must notice that it
         // is gone and go on with the one at 30.
         p.RemoveUIDrawerFromUIThread(&b);
       },
       {1, 3},
       {1, 3}},
      {"removes itself",
       [](Presenter& p, RecordingUIDrawer& a, RecordingUIDrawer&, RecordingUIDrawer&) {
         // A drawer may take itself off the list while it is being drawn; the pass still finds its
         // way to the next one.
         p.RemoveUIDrawerFromUIThread(&a);
       },
       {1, 2, 3},
       {2, 3}},
      {"adds one between itself and the next: it runs in the same pass",
       [](Presenter& p, RecordingUIDrawer&, RecordingUIDrawer&, RecordingUIDrawer& c) {
         // The new place, 15, lies above the 10 being drawn, so the pass still comes to it: 10,
         // 15, 20 gives 1, 3, 2.
         p.RemoveUIDrawerFromUIThread(&c);
         p.AddUIDrawerFromUIThread(&c, 15);
       },
       {1, 3, 2},
       {1, 3, 2}},
      {"moves a later one below itself: it waits for the next pass",
       [](Presenter& p, RecordingUIDrawer&, RecordingUIDrawer&, RecordingUIDrawer& c) {
         // The new place, 5, lies below the 10 being drawn, so the pass has already gone by it and
         // ends after 1, 2. The next pass starts with it: 5, 10, 20 gives 3, 1, 2.
         p.AddUIDrawerFromUIThread(&c, 5);
       },
       {1, 2},
       {3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No window is attached: the passes are run directly below, so connections and paint modes
    // play no part.
    FakePresenter presenter;
    RecordingUIDrawer first, second, third;
    std::vector<const RecordingUIDrawer*> order;
    first.order = second.order = third.order = &order;
    bool acted = false;
    first.action = [&](qel::ui::UIDrawContext&) {
      // The change is made once, in the first pass, so the second pass shows its lasting effect.
      // The check for an empty function covers the case without a change, where calling it would
      // throw.
      if (acted || !c.in_first) return;
      acted = true;
      c.in_first(presenter, first, second, third);
    };
    presenter.AddUIDrawerFromUIThread(&first, 10);
    presenter.AddUIDrawerFromUIThread(&second, 20);
    presenter.AddUIDrawerFromUIThread(&third, 30);
    auto numbers = [&] {
      std::vector<int> result;
      for (const RecordingUIDrawer* d : order) {
        result.push_back(d == &first ? 1 : d == &second ? 2 : 3);
      }
      // Emptied after reading, so the second pass is judged by its own draws alone.
      order.clear();
      return result;
    };
    qel::ui::UIDrawContext context(presenter, 320, 200);
    presenter.ExecuteUIDrawersFromUIThread(context);
    EXPECT_EQ(numbers(), c.first_pass);
    presenter.ExecuteUIDrawersFromUIThread(context);
    EXPECT_EQ(numbers(), c.second_pass);
  }
}

TEST_F(PresenterTest, RefreshThreadPresentsOnlyWhileNoDrawerIsRegistered) {
  Attach();
  window_.ReportPaint(false);
  presenter_.ClearRecords();

  std::thread refresher([&] {
    EXPECT_TRUE(presenter_.RefreshGuestOutput(1280, 720, 1280, 720, FakePresenter::WriteFrame(1)));
  });
  // Read before the join, because a joined thread gives back an empty id.
  std::thread::id refresher_id = refresher.get_id();
  refresher.join();
  ASSERT_EQ(paint_count(), 1u);
  EXPECT_EQ(presenter_.paints()[0].thread, refresher_id);
  EXPECT_FALSE(presenter_.paints()[0].execute_ui_drawers);
  EXPECT_EQ(presenter_.paints()[0].frame, 1u);

  RecordingUIDrawer dialog;
  presenter_.AddUIDrawerFromUIThread(&dialog, 1);
  window_.ReportPaint(false);
  presenter_.ClearRecords();
  int requests = paint_requests();
  // Called on the test's own thread this time. With a drawer registered, a refresh stores the
  // frame and asks for a paint instead of presenting, so the drawers are not skipped.
  EXPECT_TRUE(presenter_.RefreshGuestOutput(1280, 720, 1280, 720, FakePresenter::WriteFrame(2)));
  EXPECT_EQ(paint_count(), 0u);
  EXPECT_EQ(paint_requests(), requests + 1);
  window_.ReportPaint(false);
  ASSERT_EQ(paint_count(), 1u);
  EXPECT_TRUE(presenter_.paints()[0].execute_ui_drawers);
  EXPECT_EQ(presenter_.paints()[0].frame, 2u);
}

TEST_F(PresenterTest, OutdatedRefreshThreadPresentAsksTheUIThreadToReconnect) {
  Attach();
  window_.ReportPaint(false);
  int requests = paint_requests();
  presenter_.QueuePaintResults({PaintResult::kNotPresentedConnectionOutdated});
  presenter_.RefreshGuestOutput(1280, 720, 1280, 720, FakePresenter::WriteFrame(1));
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kConnectedOutdated);
  EXPECT_EQ(paint_requests(), requests + 1);
  // The refresh thread does not present to an outdated swap chain.
  presenter_.RefreshGuestOutput(1280, 720, 1280, 720, FakePresenter::WriteFrame(2));
  // The first UI paint and the outdated attempt. The second refresh adds nothing, because the
  // connection is already outdated.
  EXPECT_EQ(paint_count(), 2u);
  window_.ReportPaint(false);
  EXPECT_EQ(presenter_.connects().size(), 2u);
  EXPECT_EQ(presenter_.surface_paint_connection_state(), State::kConnected);
  // Frame 2 was not presented when it was refreshed, but it was kept, and the paint after
  // reconnecting shows it.
  EXPECT_EQ(presenter_.paints().back().frame, 2u);
}

TEST_F(PresenterTest, LostDeviceCallsTheCallbackWithWhereItWasFound) {
  struct Case {
    const char* name;
    PaintResult result;
    bool on_ui_thread;
    bool is_responsible;
  } cases[] = {
      {"removed, UI thread", PaintResult::kGpuLostExternally, true, false},
      {"reset, UI thread", PaintResult::kGpuLostResponsible, true, true},
      {"removed, refresh thread", PaintResult::kGpuLostExternally, false, false},
      {"reset, refresh thread", PaintResult::kGpuLostResponsible, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<bool, bool>> calls;
    FakeWindow window(context_, "Case", 640, 480);
    FakePresenter presenter(qel::ui::Surface::TypeBit(qel::test::FakeSurface::kType),
                            [&calls](bool is_responsible, bool from_ui_thread) {
                              calls.emplace_back(is_responsible, from_ui_thread);
                            });
    window.SetPresenter(&presenter);
    ASSERT_TRUE(window.Open());
    presenter.QueuePaintResults({c.result});
    if (c.on_ui_thread) {
      window.ReportPaint(true);
    } else {
      // This runs on the test's own thread, yet `from_ui_thread` is expected to be false: the flag
      // tells which path found the loss, not which thread happened to be running.
      presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1));
    }
    // Exactly one call for one loss. The callback given here returns, so the test goes on and can
    // look at its arguments.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.is_responsible);
    EXPECT_EQ(calls[0].second, c.on_ui_thread);
  }
}

TEST(PresenterDeathTest, FatalGpuLossCallbackEndsTheProcess) {
  // The call runs in a child process, which has to die with a matching message. The first argument
  // says that the process is responsible, which goes with the wording about an internal error. The
  // text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(Presenter::FatalErrorHostGpuLossCallback(true, true),
               "FATAL ERROR: Graphics device lost \\(probably due to an internal error\\)");
}

TEST_F(PresenterTest, PaintConfigChangeRepaints) {
  Attach();
  window_.ReportPaint(false);
  int requests = paint_requests();
  Presenter::GuestOutputPaintConfig config;
  // A default config equals the one the presenter starts with, so setting it asks for nothing.
  presenter_.SetGuestOutputPaintConfigFromUIThread(config);  // unchanged
  EXPECT_EQ(paint_requests(), requests);
  config.dither = true;
  presenter_.SetGuestOutputPaintConfigFromUIThread(config);
  EXPECT_EQ(paint_requests(), requests + 1);
  window_.ReportPaint(false);
  EXPECT_EQ(paint_count(), 2u);

  // Changed while a paint runs: that paint asks for another.
  config.dither = false;
  // Runs inside the paint, when the config in use may already have been read. The change must
  // therefore lead to one more request, or it would stay invisible until some later paint.
  presenter_.during_paint = [&] { presenter_.SetGuestOutputPaintConfigFromUIThread(config); };
  requests = paint_requests();
  window_.ReportPaint(true);
  presenter_.during_paint = nullptr;
  EXPECT_EQ(paint_requests(), requests + 1);
  window_.ReportPaint(false);
  // Four paints: the first one, the one with dithering on, the forced one during which the config
  // changed, and the one that change asked for.
  EXPECT_EQ(paint_count(), 4u);
}

TEST_F(PresenterTest, DrawerAskingForAnotherPaintGetsOne) {
  Attach();
  window_.ReportPaint(false);
  RecordingUIDrawer dialog;
  presenter_.AddUIDrawerFromUIThread(&dialog, 1);
  window_.ReportPaint(false);
  int requests = paint_requests();
  presenter_.RequestUIPaintFromUIThread();
  EXPECT_EQ(paint_requests(), requests + 1);

  // Asks from within the running paint, as an animated dialog would. The request must survive the
  // end of that paint and reach the window once.
  dialog.action = [&](qel::ui::UIDrawContext& context) {
    context.presenter().RequestUIPaintFromUIThread();
  };
  requests = paint_requests();
  window_.ReportPaint(false);
  EXPECT_EQ(paint_requests(), requests + 1);
}

// Vertical-blank pacing.

class PresenterPacingTest : public PresenterTest {
 protected:
  void SetUp() override {
    output_ = presenter_.displays().AddOutput(1);
    presenter_.AddUIDrawerFromUIThread(&dialog_, 1);
    Attach();
  }

  std::shared_ptr<FakeDisplayOutput> output_;
  RecordingUIDrawer dialog_;
};

TEST_F(PresenterPacingTest, FirstPaintsDoNotWaitAndLaterPaintsWaitForATick) {
  ASSERT_EQ(presenter_.paint_mode(), PaintMode::kPaintOnUIThread);
  // The first paint after attaching goes with the tick its request forced,
  // the next one with the tick count's start.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Rescue rescue(output_);
    window_.ReportPaint(false);
    // False means the paint came back on its own, without the tick that Rescue would have sent.
    EXPECT_FALSE(rescue.Finish());
  }
  ASSERT_EQ(dialog_.draws, 2);

  std::atomic<bool> ticked{false};
  std::thread ticker([&] {
    output_->AwaitBlockedWaiter();
    // Gives a paint that wrongly does not wait the time to return first; `ticked` would then still
    // be false at the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stored before the tick. The other way round, the woken paint could return and read false
    // although it had waited correctly.
    ticked.store(true);
    output_->Tick();
  });
  window_.ReportPaint(false);
  EXPECT_TRUE(ticked.load());
  ticker.join();
  EXPECT_EQ(dialog_.draws, 3);
}

TEST_F(PresenterPacingTest, ForcedTickLetsOnePaintThroughAtOnce) {
  // These two paints use up the ones that go through without waiting, so a third would block
  // unless a tick is forced.
  window_.ReportPaint(false);
  window_.ReportPaint(false);
  // A refresh in this mode asks for a paint with a forced tick.
  presenter_.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1));
  Rescue rescue(output_);
  window_.ReportPaint(false);
  EXPECT_FALSE(rescue.Finish());
  EXPECT_EQ(dialog_.draws, 3);
  // The paint let through shows the frame of the refresh that forced it.
  EXPECT_EQ(presenter_.paints().back().frame, 1u);
}

TEST_F(PresenterPacingTest, FailedOutputStopsPacing) {
  window_.ReportPaint(false);
  window_.ReportPaint(false);
  // Makes sure a wait on the output is in progress, so that the failure hits a blocked waiter and
  // not an idle output.
  ASSERT_TRUE(output_->AwaitBlockedWaiter());
  output_->Fail();
  // The tick thread drops the output; paints go unpaced.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Rescue rescue(output_);
    window_.ReportPaint(false);
    EXPECT_FALSE(rescue.Finish());
  }
  // Two paints before the failure and three after it, with no tick sent by the test.
  EXPECT_EQ(dialog_.draws, 5);
}

TEST_F(PresenterPacingTest, ChangedDisplaysGetANewFactoryOnTheNextMonitorUpdate) {
  EXPECT_EQ(presenter_.displays().factories_created, 1);
  window_.ReportMonitorChange(false);
  // A monitor report alone keeps the existing factory; it is replaced once the displays are marked
  // as changed.
  EXPECT_EQ(presenter_.displays().factories_created, 1);
  presenter_.displays().MarkChanged();
  window_.ReportMonitorChange(true);
  EXPECT_EQ(presenter_.displays().factories_created, 2);
}

TEST_F(PresenterTest, FailedDisplayFactoryIsLoggedAndPaintingGoesOn) {
  qel::test::LogCapture capture;
  // Set before attaching, so that the attempt made there is the one that fails.
  presenter_.displays().fail_factory_creation = true;
  Attach();
  EXPECT_EQ(capture.Count(spdlog::level::err, "Presenter: Failed to create a DXGI factory",
                          "core"),
            1);
  window_.ReportPaint(false);
  // Without a factory there is nothing to pace against, and the first paint still goes through.
  EXPECT_EQ(paint_count(), 1u);
}

}  // namespace
