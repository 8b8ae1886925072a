#pragma once
// Scripted stand-ins for the administration program's message boxes and busy state.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/uAdminUI.h"

namespace kivo {

namespace admintest {

using kivo::admin::TModalResult;
using kivo::admin::TMsgDlgType;

struct TShownMessage {
  std::string Caption;
  std::string Text;
  TMsgDlgType Type;
  unsigned Buttons;
  TModalResult DefaultButton;
};

// Records every box and answers from a script; a box the script did not expect answers its
// default button and fails the test unless it is an OK box.
class TScriptedDialogs final : public kivo::admin::IAdminDialogs {
 public:
  TModalResult MessageDlg(const std::string& Caption, const std::string& Text, TMsgDlgType DlgType,
                          unsigned Buttons, TModalResult DefaultButton) override {
    Shown.push_back({Caption, Text, DlgType, Buttons, DefaultButton});
    if (Answers.empty()) {
      EXPECT_EQ(Buttons, unsigned(kivo::admin::mbOK)) << "unexpected question: " << Text;
      return DefaultButton;
    }
    const TModalResult answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  // The texts shown, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& m : Shown) t.push_back(m.Text);
    return t;
  }
  std::deque<TModalResult> Answers;
  std::vector<TShownMessage> Shown;
};

// Counts the busy state; KeepPainting runs an optional hook (a test's way to act while an
// operation waits).
class TCountingBusy final : public kivo::admin::IAdminBusy {
 public:
  void BeginBusy() override {
    ++Depth;
    ++Begun;
  }
  void EndBusy() override { --Depth; }
  void KeepPainting() override {
    ++Paints;
    if (OnPaint) OnPaint();
  }
  int Depth = 0;
  int Begun = 0;
  int Paints = 0;
  std::function<void()> OnPaint;
};

}  // namespace admintest

}  // namespace kivo
