/*
 * Supplies the fixed content of the scripted shop: its customers, their messages with the model's
 * answers, the store setup and the campaign. The pieces depend on each other by value: steps name
 * customers from the table, and answers repeat prices and sizes from the catalogue, so a change in
 * one place must be carried to the others. The customer table is built once and shared by
 * reference; the other public functions build a new value on each call.
 */
#include "sim/demo_shop.h"

#include <fmt/format.h>

namespace velkor::sim {

namespace {

using json = nlohmann::ordered_json;

// All four keys are present in every answer; a plain reply has action "answer", an empty reason
// and an empty order object.
json answer(std::string reply, std::string_view action = "answer", std::string reason = "",
            json order = json::object()) {
  return json{{"reply", std::move(reply)},
              {"action", std::string(action)},
              {"reason", std::move(reason)},
              {"order", std::move(order)}};
}

// "213661203040" -> "0661 20 30 40", as an owner writes numbers in a list.
std::string national(std::string_view phone) {
  // Drops the first three characters unchecked, then groups the rest as 3, 2, 2 and the remainder.
  // The input needs at least ten characters, or substr throws.
  std::string_view n = phone.substr(3);
  return fmt::format("0{} {} {} {}", n.substr(0, 3), n.substr(3, 2), n.substr(5, 2), n.substr(7));
}

}  // namespace

const std::vector<DemoCustomer>& DemoCustomers() {
  static const std::vector<DemoCustomer> customers = {
      {"Amine", "213661203040", "أمين"}, {"Sara", "213770112233", "سارة"},
      {"Karim", "213550445566", "كريم"}, {"Nadia", "213698778899", "نادية"},
      {"Yacine", "213662556677", "ياسين"},
  };
  return customers;
}

// The sequence matters: Amine's order in the fourth step uses the price and size given in the
// second, and its phone is his table number in national form. Members a step leaves out keep
// DemoStep's defaults, so only Sara's has a photo and only Nadia's waits for the opt-out.
std::vector<DemoStep> DemoSteps() {
  return {
      {.customer = "Amine",
       .text = "السلام عليكم",
       .answer = answer("وعليكم السلام، مرحبًا بك في متجر الأمل! كيف نقدر نعاونك؟"),
       .what = "a greeting"},
      {.customer = "Amine",
       .text = "بكم الحذاء الأسود؟ وهل عندكم مقاس 42؟",
       .answer = answer("الحذاء الجلدي الأسود بـ 4500 دج، والمقاس 42 متوفر. التوصيل 400 دج لكل "
                        "الولايات والدفع عند الاستلام."),
       .what = "a question about the catalogue"},
      {.customer = "Sara",
       .text = "عندكم هذا الموديل بالأبيض؟",
       .photo = true,
       .answer = answer("شكرًا على الصورة! هذا الحذاء الرياضي متوفر عندنا بالأبيض بـ 3800 دج. أي "
                        "مقاس تحتاجين؟"),
       .what = "a photo"},
      {.customer = "Amine",
       .text = "نحب نطلب الأسود مقاس 42. الاسم أمين بن علي، الهاتف 0661203040، العنوان حي "
               "السلام، وهران",
       .answer = answer("تم تسجيل طلبك يا أمين: حذاء جلدي أسود مقاس 42 بـ 4500 دج و400 دج "
                        "للتوصيل إلى حي السلام، وهران. سنتصل بك قبل التوصيل.",
                        "order", "الزبون أكّد الطلب وأعطى كل المعلومات",
                        json{{"customer", "أمين بن علي"},
                             {"phone", "0661203040"},
                             {"address", "حي السلام، وهران"},
                             {"items", "حذاء جلدي أسود مقاس 42 × 1"},
                             {"notes", "الدفع عند الاستلام"}}),
       .what = "an order"},
      {.customer = "Karim",
       .text = "وصلني الحذاء بمقاس خاطئ، نحب نهدر مع صاحب المحل",
       .answer = answer("نعتذر عن الخطأ يا كريم! سيتواصل معك صاحب المتجر شخصيًا في أقرب وقت.",
                        "handoff", "وصل الزبون مقاس خاطئ ويطلب التحدث مع صاحب المتجر"),
       .what = "a request to talk to the owner"},
      {.customer = "Nadia",
       .text = "توقف",
       .answer = answer("حسنًا، لن نرسل لك رسائل ترويجية بعد الآن. شكرًا لك!"),
       .await = DemoAwait::kOptOut,
       .what = "a stop request"},
  };
}

// The scripted answers quote this catalogue: 4500 for the black shoe, 3800 for the sports shoe,
// 400 for delivery, and size 42 within 39 to 45.
json DemoStore() {
  return json{
      {"name", std::string(kDemoShopName)},
      {"instructions", "أجب بلطف وباختصار، بالدارجة الجزائرية أو بالعربية حسب الزبون."},
      {"catalog",
       "متجر الأمل للأحذية في وهران. الحذاء الجلدي الأسود بـ 4500 دج (المقاسات من 39 إلى 45). "
       "الحذاء الرياضي الأبيض أو الأحمر بـ 3800 دج. التوصيل 400 دج لكل الولايات، والدفع عند "
       "الاستلام."},
  };
}

json DemoDefaultAnswer() {
  return answer("شكرًا على رسالتك! سنرد عليك بالتفصيل في أقرب وقت.");
}

std::string DemoCampaignList() {
  std::string list;
  for (const DemoCustomer& c : DemoCustomers()) {
    list += fmt::format("{}، {}\n", c.listName, national(c.phone));
  }
  // The last line is a bare number without a name, "0699 00 11 22", so the list holds both kinds
  // of line.
  list += national(kDemoNotOnWhatsApp) + "\n";
  return list;
}

std::string DemoCampaignText() {
  // The braces are literal, as this text does not pass through fmt here; the placeholder reaches
  // the caller as written. The footer WireWatcher looks for is not part of it.
  return "مرحبًا {الاسم}، وصلت تشكيلة الصيف إلى متجر الأمل: تخفيض 15% على كل الأحذية حتى نهاية "
         "الأسبوع!";
}

}  // namespace velkor::sim
