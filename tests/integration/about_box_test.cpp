// The about box and the property page as real windows on a virtual X display. The test plays
// the user: it waits for the window to be shown (its map event), reads what the window shows
// and compares it pixel for pixel with the dialog's picture, then closes it by the button, a
// key or the window's close, and sees the call return only then. Nothing waits by the clock.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "com/resources.h"
#include "control/quenlo_ctrl.h"
#include "framework/dialog.h"
#include "platform/x11.h"
#include "support/site.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace quenlo {
namespace {

constexpr const char* kAboutTitle = "About Morvane I\u00B2C Control";
constexpr const char* kPropertiesTitle = "Morvane I\u00B2C Control Properties";
constexpr int kPatienceMs = 30000;  // an upper bound for a loaded machine, never a wait

using testing::Site;

// The control on its own thread, as a host's window thread: made there, called there.
class HostThread {
 public:
  HostThread(bool user_mode, std::function<HRESULT(CQuenloCtrl&, ExcepInfo&)> call)
      : site_(user_mode) {
    thread_ = std::thread([this, call] {
      CQuenloCtrl ctrl;
      ctrl.SetClientSite(&site_);
      ctrl_.store(&ctrl);
      result_ = call(ctrl, excep_);
      done_.store(true);
      // The control outlives the call until the test has looked at it.
      std::unique_lock<std::mutex> lock(mutex_);
      release_.wait(lock, [this] { return released_; });
      ctrl.m_bEnabled = 0;
      ctrl.SetClientSite(nullptr);
      ctrl_.store(nullptr);
    });
  }
  ~HostThread() { Join(); }
  void Join() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }
  HRESULT Result() const { return result_; }
  const ExcepInfo& Excep() const { return excep_; }
  CQuenloCtrl* Control() const { return ctrl_.load(); }
  Site& site() { return site_; }

 private:
  Site site_;
  std::thread thread_;
  std::atomic<CQuenloCtrl*> ctrl_{nullptr};
  std::atomic<bool> done_{false};
  HRESULT result_ = E_FAIL;
  ExcepInfo excep_;
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
};

HRESULT InvokeAboutBox(CQuenloCtrl& ctrl, ExcepInfo& excep) {
  return ctrl.Invoke(-552, DISPATCH_METHOD, {}, nullptr, &excep);
}

HRESULT ShowProperties(CQuenloCtrl& ctrl, ExcepInfo& excep) {
  try {
    ctrl.OnProperties();
    return S_OK;
  } catch (const DispatchException& e) {
    excep.scode = e.scode();
    excep.description = e.description();
    return DISP_E_EXCEPTION;
  }
}

class AboutBoxWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new testing::VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!display_->Ok()) GTEST_SKIP() << display_->Why();
    ::setenv("DISPLAY", display_->Name().c_str(), 1);
    std::string error;
    user_ = testing::XUser::Open(&error);
    ASSERT_NE(user_, nullptr) << error;
  }
  void TearDown() override { user_.reset(); }

  // The next top-level window shown with this title.
  XWindowId WaitForWindow(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      while (std::optional<XWindowId> shown = user_->NextShown()) {
        if (user_->TitleOf(*shown) == title) return *shown;
      }
      user_->WaitReadable(1000);
    }
    ADD_FAILURE() << "no window titled " << title;
    return 0;
  }

  // Until the window is gone from the screen's top-level windows.
  void WaitUntilGone(const std::string& title, HostThread& host) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!host.Done() && std::chrono::steady_clock::now() < deadline) {
      while (user_->NextShown()) {
      }
      user_->WaitReadable(100);
    }
    ASSERT_TRUE(host.Done());
    EXPECT_EQ(user_->FindTopLevel(title), 0u);
  }

  static testing::VirtualDisplay* display_;
  std::unique_ptr<testing::XUser> user_;
};

testing::VirtualDisplay* AboutBoxWindow::display_ = nullptr;

POINT CentreOf(const RECT& r) {
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Each way a user closes the about box, at design time and at run time alike.
TEST_F(AboutBoxWindow, ShowsDialogOneAndReturnsOnlyWhenClosed) {
  const DialogTemplate& about = *ModuleResources().dialog(IDD_ABOUTBOX_QUENLO);
  const DialogLayout layout = LayOutDialog(about);
  const Image expected = RenderDialog(about);
  enum class Close { OkButton, ReturnKey, EscapeKey, WindowClose };
  const struct {
    const char* name;
    Close how;
    bool user_mode;
  } cases[] = {
      {"OK button at design time", Close::OkButton, false},
      {"OK button at run time", Close::OkButton, true},
      {"Return", Close::ReturnKey, true},
      {"Escape", Close::EscapeKey, false},
      {"the window's close", Close::WindowClose, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostThread host(c.user_mode, InvokeAboutBox);
    const XWindowId window = WaitForWindow(kAboutTitle);
    ASSERT_NE(window, 0u);
    const std::optional<Image> shown = user_->Capture(window, layout.client.cx, layout.client.cy);
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(*shown == expected) << "the window does not show the about box";
    // Modal: the call has not returned while the window is there.
    EXPECT_FALSE(host.Done());
    switch (c.how) {
      case Close::OkButton:
        // A click beside the button does nothing.
        user_->SendClick(window, POINT{2, 2});
        user_->SendClick(window, CentreOf(layout.Find(IDOK)->rect));
        break;
      case Close::ReturnKey:
        user_->SendKey(window, XK_Return);
        break;
      case Close::EscapeKey:
        user_->SendKey(window, XK_Escape);
        break;
      case Close::WindowClose:
        user_->SendClose(window);
        break;
    }
    WaitUntilGone(kAboutTitle, host);
    host.Join();
    EXPECT_EQ(host.Result(), S_OK) << host.Excep().description;
  }
}

TEST_F(AboutBoxWindow, TheHostsEventsKeepComingWhileItIsOpen) {
  // Enabled as a connected control is (without a port), so its own messages are handled.
  HostThread host(true, [](CQuenloCtrl& ctrl, ExcepInfo& excep) {
    ctrl.m_bEnabled = 1;
    return InvokeAboutBox(ctrl, excep);
  });
  const XWindowId window = WaitForWindow(kAboutTitle);
  ASSERT_NE(window, 0u);
  CQuenloCtrl* ctrl = host.Control();
  ASSERT_NE(ctrl, nullptr);
  // Posted from this thread as a receive thread would; the about box's loop dispatches it.
  ASSERT_TRUE(ctrl->GetWindow().PostMessage(WM_I2C_STATUS, 1, 0));
  {
    std::unique_lock<std::mutex> lock(host.site().mutex);
    EXPECT_TRUE(host.site().changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                             [&] { return !host.site().events.empty(); }));
    EXPECT_EQ(host.site().events, std::vector<DISPID>{DISPID_STATUS});
  }
  EXPECT_FALSE(host.Done());
  user_->SendKey(window, XK_Escape);
  WaitUntilGone(kAboutTitle, host);
}

TEST_F(AboutBoxWindow, ThePropertyPageShowsGeneralWithItsOneLine) {
  const DialogTemplate* page = ModuleResources().dialog(IDD_PROPPAGE_QUENLO);
  const DialogTemplate frame = BuildPropertyFrame({PropertyPageView{"General", page}});
  const DialogLayout layout = LayOutDialog(frame);
  HostThread host(false, ShowProperties);
  const XWindowId window = WaitForWindow(kPropertiesTitle);
  ASSERT_NE(window, 0u);
  const std::optional<Image> shown = user_->Capture(window, layout.client.cx, layout.client.cy);
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(*shown == RenderDialog(frame));
  // The line of text, drawn where the page puts it, and nothing else in the page but paper.
  const RECT text = layout.items[1].rect;
  Image line(text.Width(), text.Height(), COLOR_BTNFACE);
  CDC dc(line);
  dc.DrawText("No Properties via this Dialog Box yet.....", RECT{0, 0, text.Width(), text.Height()},
              DT_LEFT, COLOR_BTNTEXT);
  for (int32_t y = 0; y < text.Height(); ++y) {
    for (int32_t x = 0; x < text.Width(); ++x) {
      ASSERT_EQ(shown->At(text.left + x, text.top + y), line.At(x, y)) << x << "," << y;
    }
  }
  EXPECT_FALSE(host.Done());
  user_->SendClick(window, CentreOf(layout.Find(IDCANCEL)->rect));
  WaitUntilGone(kPropertiesTitle, host);
  host.Join();
  EXPECT_EQ(host.Result(), S_OK) << host.Excep().description;
}

TEST(AboutBoxNoDisplay, SaysClearlyThatNoDisplayIsAvailable) {
  const char* saved = std::getenv("DISPLAY");
  const std::string previous = saved != nullptr ? saved : "";
  ::unsetenv("DISPLAY");
  CQuenloCtrl ctrl;
  ExcepInfo excep;
  EXPECT_EQ(InvokeAboutBox(ctrl, excep), DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, E_FAIL);
  EXPECT_EQ(excep.description,
            "No display is available: DISPLAY is not set; the about box cannot be shown");
  ExcepInfo page;
  EXPECT_EQ(ShowProperties(ctrl, page), DISP_E_EXCEPTION);
  EXPECT_EQ(page.description, "No display is available: DISPLAY is not set");

  ::setenv("DISPLAY", ":9999", 1);  // a display nobody serves
  EXPECT_EQ(InvokeAboutBox(ctrl, excep), DISP_E_EXCEPTION);
  EXPECT_NE(excep.description.find("cannot open display :9999"), std::string::npos)
      << excep.description;
  if (saved != nullptr) {
    ::setenv("DISPLAY", previous.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace quenlo
