// Talking to the owner outside the page: the message box, bringing the running copy forward,
// and opening links in the browser.
#pragma once

#include <functional>
#include <string_view>

namespace velkor {

enum class AskButtons { kOK, kYesNo };
enum class AskIcon { kInfo, kWarning, kQuestion };
enum class Answer { kOK, kYes, kNo };

// The program's message box (right-to-left, titled with kAppTitle): a GTK dialog when a
// display is there, else the text on standard error and `fallback` as the answer. `fallback`
// is also the default button of a Yes/No question.
Answer ask(std::string_view text, AskButtons buttons, AskIcon icon, Answer fallback = Answer::kOK);

// Brings the running copy's window forward (the address is accepted and not needed).
void showRunningInstance(std::string_view address);

// Called on the running copy when another start asked it to show itself.
void onShowRequest(std::function<void()> show);

// Opens an address in the user's browser without waiting for it. Only http and https
// addresses are opened.
void openInBrowser(std::string_view url);

}  // namespace velkor
