// ordalis-tool render: draws a document picture from a journal blob, for support staff who
// need a receipt or report again.
//
//   ordalis-tool render KIND --in FILE --out PNG [--width N] [--copy] [--context JSON]
//                       [--report-type N] [--from zx|request|response]
//
//   KIND      ticket   FILE holds a stored TRequest with its ticket
//             report   FILE holds a TZXReport; --report-type 0 (Z, default) or 1 (X)
//             sections FILE holds a TZXReport; --report-type 2 (sections, default) or 3
//             reginfo  FILE holds a TRegInfo
//   FILE      the message bytes, or their hex text (blanks and line breaks ignored, an
//             optional leading \x or 0x as database tools print it)
//   --from    for report and sections: the FILE is a stored TRequest (its report's
//             zx_report, or its shift closing's z_report) or a TResponse (its report's
//             zx_report) instead of a bare TZXReport
//   --context a JSON object with what the picture takes beside the message: "reg_info",
//             "vat_certificate", "ads_info" and "ofd", each in the JSON form of its record
//
// Exit status: 0 when the PNG was written, 1 when reading, drawing or writing failed, 2 for
// a wrong command line.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "proto_message.h"
#include "uGraphicsUtils.h"
#include "uGraphics_CustomReport.h"
#include "uGraphics_KKMInfo.h"
#include "uGraphics_Ticket.h"
#include "uGraphics_ZXReport.h"
#include "uJson.h"
#include "uOrdalisTypes.h"
#include "uProtoJson.h"
#include "uTypes.h"

namespace {

using namespace ordalis;

struct TOptions {
  std::string kind, in, out, context, from = "zx";
  std::uint32_t width = 0;
  bool copy = false;
  int reportType = -1;
};

void Usage() {
  std::fprintf(stderr,
               "usage: ordalis-tool render ticket|report|sections|reginfo --in FILE --out PNG\n"
               "       [--width N] [--copy] [--context JSON] [--report-type N]\n"
               "       [--from zx|request|response]\n");
}

bool ParseUnsigned(const char* text, std::uint32_t& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (!*text || *end || errno || v > 0xFFFFFFFFull || text[0] == '-') return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseArgs(int argc, char** argv, TOptions& o) {
  if (argc < 1) return false;
  o.kind = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    std::string text;
    if (a == "--in") {
      if (!value(o.in)) return false;
    } else if (a == "--out") {
      if (!value(o.out)) return false;
    } else if (a == "--context") {
      if (!value(o.context)) return false;
    } else if (a == "--from") {
      if (!value(o.from)) return false;
    } else if (a == "--copy") {
      o.copy = true;
    } else if (a == "--width") {
      if (!value(text) || !ParseUnsigned(text.c_str(), o.width)) return false;
    } else if (a == "--report-type") {
      std::uint32_t t;
      if (!value(text) || !ParseUnsigned(text.c_str(), t) || t > 3) return false;
      o.reportType = static_cast<int>(t);
    } else {
      return false;
    }
  }
  if (o.in.empty() || o.out.empty()) return false;
  if (o.from != "zx" && o.from != "request" && o.from != "response") return false;
  if (o.kind == "report") {
    if (o.reportType < 0) o.reportType = 0;
    return o.reportType <= 1;
  }
  if (o.kind == "sections") {
    if (o.reportType < 0) o.reportType = 2;
    return o.reportType >= 2;
  }
  return o.kind == "ticket" || o.kind == "reginfo";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw EOrdalisError(rcMethodExecutionException, "Cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Hex text when every character is a hex digit or a blank (after an optional \x or 0x);
// the raw bytes otherwise.
std::string MessageBytes(const std::string& data) {
  std::size_t start = 0;
  while (start < data.size() && std::isspace(static_cast<unsigned char>(data[start]))) ++start;
  if (data.compare(start, 2, "\\x") == 0 || data.compare(start, 2, "0x") == 0) start += 2;
  std::string digits;
  for (std::size_t i = start; i < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (std::isspace(c)) continue;
    if (!std::isxdigit(c)) return data;
    digits.push_back(static_cast<char>(c));
  }
  if (digits.empty() || digits.size() % 2) return data;
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

struct TContext {
  proto::service::TRegInfo regInfo;
  TVATCertificate vat;
  std::vector<TSimpleTicketAD> ads;
  TOfdRecord ofd;
};

TContext ReadContext(const std::string& path) {
  TContext c;
  if (path.empty()) return c;
  TJson json = ParseJsonText(ReadFile(path));
  if (!json.is_object())
    throw EOrdalisError(rcSourceObjectDeserializationError, "The context is not a JSON object");
  if (const TJson* v = FindKeyNoCase(json, "reg_info"); v && v->is_object())
    proto::MessageFromJson(c.regInfo, *v);
  if (const TJson* v = FindKeyNoCase(json, "vat_certificate"); v && !v->is_null())
    FromJsonObject(*v, c.vat);
  if (const TJson* v = FindKeyNoCase(json, "ofd"); v && !v->is_null()) FromJsonObject(*v, c.ofd);
  if (const TJson* v = FindKeyNoCase(json, "ads_info"); v && v->is_array())
    for (const TJson& item : *v) FromJsonObject(item, c.ads.emplace_back());
  return c;
}

proto::report::TZXReport ReadReport(const std::string& bytes, const std::string& from) {
  if (from == "request") {
    proto::message::TRequest r;
    r.LoadFromBytes(bytes);
    if (r.GetFieldHasValue(4)) return r.report.zx_report;
    if (r.GetFieldHasValue(3)) return r.close_shift.z_report;
    throw EOrdalisError(rcMethodExecutionException, "The request holds no report");
  }
  if (from == "response") {
    proto::message::TResponse r;
    r.LoadFromBytes(bytes);
    if (!r.GetFieldHasValue(4))
      throw EOrdalisError(rcMethodExecutionException, "The response holds no report");
    return r.report.zx_report;
  }
  proto::report::TZXReport z;
  z.LoadFromBytes(bytes);
  return z;
}

void Render(const TOptions& o, TBitmap& image) {
  const std::string bytes = MessageBytes(ReadFile(o.in));
  const TContext ctx = ReadContext(o.context);
  if (o.kind == "ticket") {
    proto::message::TRequest request;
    request.LoadFromBytes(bytes);
    DrawTicketImage(image, request, o.copy, o.width, ctx.regInfo, ctx.vat, ctx.ads, ctx.ofd);
  } else if (o.kind == "report") {
    DrawShiftReportImage(image, ReadReport(bytes, o.from), static_cast<std::uint8_t>(o.reportType),
                         o.width, ctx.regInfo);
  } else if (o.kind == "sections") {
    DrawSectionReportImage(image, ReadReport(bytes, o.from),
                           static_cast<std::uint8_t>(o.reportType), o.width, ctx.regInfo);
  } else {
    proto::service::TRegInfo regInfo;
    regInfo.LoadFromBytes(bytes);
    DrawRegInfoImage(image, o.width, regInfo);
  }
}

}  // namespace

int RunRenderCommand(int argc, char** argv) {
  TOptions o;
  if (!ParseArgs(argc, argv, o)) {
    Usage();
    return 2;
  }
  try {
    TBitmap image;
    Render(o, image);
    SavePngFile(image, o.out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ordalis-tool render: [%s] %s\n", ErrorClassName(e).c_str(), e.what());
    return 1;
  }
  return 0;
}
