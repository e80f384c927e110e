// What happens in the demo: a shoe shop in Oran, its customers, what each of them writes, what
// the Gemini stand-in answers to each message, and the owner's campaign. Only texts and numbers;
// sim/demo.cc plays them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::sim {

// The owner's WhatsApp account, which the program is linked to.
inline constexpr std::string_view kDemoOwnerPhone = "213555123456";
inline constexpr std::string_view kDemoShopName = "متجر الأمل";

struct DemoCustomer {
  std::string name;   // the push name their messages carry
  std::string phone;  // canonical: 213 and nine digits
  std::string listName;  // how the owner writes the name in the campaign list
};

// Everyone on WhatsApp in the demo besides the owner; some only receive the campaign.
const std::vector<DemoCustomer>& DemoCustomers();

// What the demo waits for after a step before the next one.
enum class DemoAwait {
  kReply,    // the assistant's reply on the wire
  kOptOut,   // the stop request recorded by the program (its reply may come later)
};

// One message of a customer, and the answer the model gives to it.
struct DemoStep {
  std::string customer;  // a DemoCustomer's name
  std::string text;      // the message, or the photo's caption
  bool photo = false;    // a photo (DemoPicture::kShoePhoto) with `text` as caption
  // The model's answer in the assistant's fixed shape: reply, action, reason, order.
  nlohmann::ordered_json answer;
  DemoAwait await = DemoAwait::kReply;
  std::string what;      // what the step shows, for the demo's output
};

// In order: a greeting, a question about the catalogue, a photo, an order, a request to talk to
// the owner, a stop request.
std::vector<DemoStep> DemoSteps();

// The setup the owner fills in (POST /api/setup's "store").
nlohmann::ordered_json DemoStore();
// The model's answer to anything the script did not foresee (the page's test chat, say).
nlohmann::ordered_json DemoDefaultAnswer();

// The campaign as the owner pastes and writes it: every customer by name and number in the
// national form, plus one number that has no WhatsApp account.
std::string DemoCampaignList();
std::string DemoCampaignText();
inline constexpr std::string_view kDemoNotOnWhatsApp = "213699001122";

}  // namespace velkor::sim
