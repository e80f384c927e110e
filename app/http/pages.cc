#include "app/http/pages.h"

#include <string>

#include "app/http/server.h"

namespace velkor {
namespace {

// Nothing to load and nothing to run: the style is inline and the policy forbids the rest.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

constexpr std::string_view kHead = R"(<!doctype html>
<html lang="ar" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velkor واتساب</title>
<style>
body { margin: 0; background: #f4f5f0; color: #16231e; font: 16px/1.65 "IBM Plex Sans Arabic", "Segoe UI", Tahoma, Arial, sans-serif; }
header { background: #0b3d31; color: #fff; padding: 14px 20px; font-weight: 700; }
main { max-width: 640px; margin: 32px auto; padding: 0 16px; }
.card { background: #fff; border: 1px solid #e3e7e1; border-radius: 14px; padding: 22px 24px; }
h1 { font-size: 22px; margin: 0 0 12px; }
p { margin: 0 0 10px; }
.hint { color: #55645d; font-size: 14px; }
a { color: #0d7a5f; font-weight: 600; }
</style>
</head>
<body>
<header>Velkor واتساب</header>
<main><div class="card">
)";

constexpr std::string_view kTail = "</div></main>\n</body>\n</html>\n";

constexpr std::string_view kRefused = R"(<h1>افتح Velkor واتساب من جديد</h1>
<p>هذه الصفحة فُتحت قبل آخر تشغيل للبرنامج، فلم تعد تستطيع الوصول إليه: يحمي البرنامج صفحته بمفتاح جديد في كل تشغيل.</p>
<p><strong>لتعود إلى صفحتك:</strong> افتح Velkor واتساب من قائمة البرامج أو من أيقونته على سطح المكتب. إذا كان يعمل فسيعرض صفحته من جديد، وكل ما حفظته باقٍ كما هو.</p>
<p class="hint">لا تفتح البرنامج من عنوان محفوظ في المتصفح أو من تبويب قديم: افتحه دائمًا من أيقونته.</p>
)";

constexpr std::string_view kNotFound = R"(<h1>هذه الصفحة غير موجودة</h1>
<p>العنوان الذي فتحته ليس من صفحات Velkor واتساب.</p>
<p><a href="/">افتح صفحة البرنامج</a></p>
<p class="hint">إذا لم تُفتح، فافتح Velkor واتساب من قائمة البرامج أو من أيقونته على سطح المكتب.</p>
)";

void answerPage(HttpResponse& res, int status, std::string_view body) {
  res.status = status;
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("Content-Security-Policy", kPagePolicy);
  std::string html;
  html.reserve(kHead.size() + body.size() + kTail.size());
  html.append(kHead).append(body).append(kTail);
  res.setContent(std::move(html), "text/html; charset=utf-8");
}

}  // namespace

void answerRefusedPage(HttpResponse& res) { answerPage(res, 403, kRefused); }

void answerNotFoundPage(HttpResponse& res) { answerPage(res, 404, kNotFound); }

bool isPageRequest(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return false;
  return !(path == "/api" || path.starts_with("/api/"));
}

}  // namespace velkor
