// The four document pictures: every row's texts in order (recorded while drawing), the QR
// code read back with zbarimg, and bad input that must draw or raise, never crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "render_samples.h"
#include "render_test_util.h"
#include "uGraphics_CustomReport.h"
#include "uGraphics_KKMInfo.h"
#include "uGraphics_Ticket.h"
#include "uGraphics_ZXReport.h"

using namespace ordalis;
using namespace ordalis::test;

namespace {

// A row of 100 underscores is a separator, which RowTexts prints as "---".
const std::string kSeparator(100, '_');

// Each row as its cell texts joined by " | ", line breaks shown as "~".
std::vector<std::string> RowTexts(const TDrawingRecorder& rec) {
  std::vector<std::string> out;
  for (const auto& row : rec.Rows) {
    std::string line;
    for (std::size_t i = 0; i < row.Texts.size(); ++i) line += (i ? " | " : "") + row.Texts[i];
    // '\r' is the line break inside a cell; it is shown as '~' so each expected row stays on one
    // line.
    for (char& c : line)
      if (c == '\r') c = '~';
    out.push_back(line == kSeparator ? "---" : line);
  }
  return out;
}

std::vector<std::string> DrawTicket(const proto::message::TRequest& request, bool copy,
                                    TBitmap& image, std::uint32_t width = 0,
                                    const TVATCertificate& vat = SampleVat(),
                                    TDrawingRecorder* keep = nullptr) {
  // The optional holds a recorder only when the caller passes none, and keeps it alive until the
  // rows are read.
  std::optional<TDrawingRecorder> local;
  // The recorder is never handed to the drawing call; it only has to exist while drawing, and its
  // rows are read afterwards.
  TDrawingRecorder& rec = keep ? *keep : local.emplace();
  // Registration info, ads and the OFD sample are fixed; only the request, copy flag, width and
  // VAT certificate vary.
  DrawTicketImage(image, request, copy, width, SampleRegInfo(), vat, SampleAds(), SampleOfd());
  return RowTexts(rec);
}

}  // namespace

TEST(RenderReceipt, RowsOfASaleWithEveryKindOfLine) {
  TBitmap image;
  TDrawingRecorder rec;
  // rec is passed in so the test can also check row positions and the QR block.
  std::vector<std::string> rows = DrawTicket(SampleTicket(), true, image, 0, SampleVat(), &rec);
  const std::vector<std::string> expected = {
      "ЖШС «Тұрақ Сауда»",
      "Алматы қ., Абай даңғылы, 150",
      "ЖСН (БСН) / ИИН (БИН)~180340021517",
      "---",
      "*** КОПИЯ ДОКУМЕНТА ***",
      "Сатылым / Продажа",
      "1 | Нан «Бородинский» қара бидай",
      " | 1.5 дана/шт x 150 ₸ | 225.00 ₸",
      " | Жеңілдік 10% | 22.50 ₸",  // a discount line has no number
      "2 | Ірімшік «Российский»",
      " | 0.35 кг x 3200 ₸ | 1120.00 ₸",
      " | Үстеме / Наценка | 50.00 ₸",
      "3 | Жеткізу қызметі",
      " | 1 қзм/усл x 3500.5 ₸ | 3500.50 ₸",  // the storno line after it draws nothing
      "---",
      "Жеңілдік / Скидка | 100.00 ₸",
      "Барлығы / Итого | 4725.00 ₸",
      "Оның ішінде ҚҚС~В том числе НДС | 12 % | 506.25 ₸",
      "Картамен / Картой | 3000.00 ₸",
      "Қолма-қол ақшамен~Наличными | 1725.00 ₸",
      "Қайтарым / Сдача | 275.00 ₸",
      "---",
      "ФДО / ОФД~АО «Казахтелеком»",
      "Чекті тексеру~Проверка чека~https://consumer.oofd.kz",
      "---",
      "Ауысым / Смена № 12 | Оператор~Айгүл Сәрсенова",
      "Документ № 34 | 15.01.2024, 14:30:22",
      "МЗН / ЗНМ ~SWK00032685 | МТН / РНМ ~010102360816",
      "ФБ / ФП 2950452963 | ҚҚС сериясы~НДС серия ~60001~ № 1204525",
      "---",
      "Чек № 2950452963. Рахмет! Спасибо за покупку!",
      "---",
  };
  EXPECT_EQ(rows, expected);
  // Width 0 gives the default 380 pixels.
  EXPECT_EQ(image.Width(), 380);
  // A receipt ends at the last row's bottom with no margin, whereas the shift report and
  // registration pictures add 15.
  EXPECT_EQ(image.Height(), rec.Rows.back().Top + rec.Rows.back().Height);
  // Spacing: 15 below the header separator, 5 below the title, 5 + 10 around the VAT.
  EXPECT_EQ(rec.Rows[4].Top, rec.Rows[3].Top + rec.Rows[3].Height + 15);
  EXPECT_EQ(rec.Rows[6].Top, rec.Rows[5].Top + rec.Rows[5].Height + 5);
  // Row 17 is the VAT row and row 18 the first payment.
  EXPECT_EQ(rec.Rows[18].Top, rec.Rows[17].Top + rec.Rows[17].Height + 10);
  // The QR block sits in the right 40 % minus 10 pixels, between the operator block's
  // top and its separator.
  ASSERT_EQ(rec.QRBlocks.size(), 1u);
  EXPECT_EQ(rec.QRBlocks[0].Text, kCheckLink);
  // 380 times 0.6 is 228, so the block spans 233 to 375, which is 142 pixels, or 40 percent of 380
  // less 10.
  EXPECT_EQ(rec.QRBlocks[0].Rect.Left, 228 + 5);
  EXPECT_EQ(rec.QRBlocks[0].Rect.Right, 375);
  // The block starts 20 pixels below the bottom of row 21, the separator after the change line. It
  // ends 5 pixels above the bottom of row 24, the separator after the check-link row.
  EXPECT_EQ(rec.QRBlocks[0].Rect.Top, rec.Rows[21].Top + rec.Rows[21].Height + 15 + 5);
  EXPECT_EQ(rec.QRBlocks[0].Rect.Bottom, rec.Rows[24].Top + rec.Rows[24].Height - 5);
}

TEST(RenderReceipt, OfflineWithoutPaymentsTaxesOrChange) {
  proto::message::TRequest r = SampleTicket();
  // An offline number replaces the fiscal sign in the fiscal sign row and the closing line, each
  // followed by the offline word.
  r.ticket.set_offline_ticket_number(17);
  r.ticket.payments.clear();
  r.ticket.taxes.clear();
  r.ticket.amounts.change = Money(0);
  // With zero change and zero discount, their rows are left out, as the expected tail shows.
  r.ticket.amounts.discount.sum = Money(0);
  r.ticket.extension_options.set_customer_iin_or_bin("900101300123");
  TVATCertificate hidden = SampleVat();
  // A non-printable VAT certificate leaves the VAT series cell empty.
  hidden.is_printable = false;
  TBitmap image;
  std::vector<std::string> rows = DrawTicket(r, false, image, 0, hidden);
  const std::vector<std::string> tail = {
      "Барлығы / Итого | 4725.00 ₸",
      "Қолма-қол ақшамен / Наличными | 2000.00 ₸",
      "---",
      "Сатып алушының ЖСН (БСН)~ИИН (БИН) покупателя~900101300123",
      "---",
      "ФДО / ОФД~АО «Казахтелеком»",
      "Чекті тексеру~Проверка чека~https://consumer.oofd.kz",
      "---",
      "Ауысым / Смена № 12 | Оператор~Айгүл Сәрсенова",
      "Документ № 34 | 15.01.2024, 14:30:22",
      "МЗН / ЗНМ ~SWK00032685 | МТН / РНМ ~010102360816",
      "ФБ / ФП 17~автономный | ",
      "---",
      "Чек № 17~автономный. Рахмет! Спасибо за покупку!",
      "---",
  };
  ASSERT_GE(rows.size(), tail.size());
  // Only the end is compared exactly; the start is checked by the two rows below.
  EXPECT_EQ(std::vector<std::string>(rows.end() - tail.size(), rows.end()), tail);
  EXPECT_EQ(rows[3], "---");
  EXPECT_EQ(rows[4], "Сатылым / Продажа");  // no copy line
}

TEST(RenderReceipt, QRCodeReadsBackAsTheCheckLink) {
  TTempDir dir;
  // The default width, and the narrowest receipt whose modules are still two pixels wide
  // (the code takes the right 40 % less 10 pixels: 0.4 x 240 - 10 = 86 = 2 x 43 modules).
  for (std::uint32_t width : {0u, 240u}) {
    TBitmap image;
    DrawTicket(SampleTicket(), false, image, width);
    std::string path = dir.File("receipt.png");
    SavePngFile(image, path);
    EXPECT_EQ(ReadQRCodes(path), kCheckLink) << width;
  }
}

TEST(RenderReceipt, BadInputDrawsOrRaises) {
  struct Case {
    const char* name;
    proto::message::TRequest request;
    std::uint32_t width;
    bool raises;
    int height;  // 0: any
  };
  proto::message::TRequest longName = SampleTicket();
  longName.ticket.items[0].commodity.name = std::string(20000, 'W');
  proto::message::TRequest thousands = SampleTicket();
  // 3000 commodities are far taller than the limit, so the image is cut at GetMaxImageSide().
  AddCommodities(thousands.ticket, 3000);
  proto::message::TRequest unknownUnit = SampleTicket();
  unknownUnit.ticket.items[0].commodity.measure_unit_code = "6";
  proto::message::TRequest brokenText = SampleTicket();
  // Bytes that do not form valid UTF-8.
  brokenText.ticket.items[0].commodity.name = "\xff\xfe bad \xc3";
  proto::message::TRequest badDate = SampleTicket();
  // Month 13 cannot form a date, so drawing raises.
  badDate.ticket.date_time.date.month = 13;
  proto::message::TRequest hugeLink = SampleTicket();
  // 5000 characters exceed QR capacity, as in the primitive test.
  hugeLink.ticket.printed_ticket = std::string(5000, 'x');
  std::vector<Case> cases = {
      {"empty request", proto::message::TRequest(), 0, false, 0},
      {"very long name", longName, 0, false, 0},
      {"thousands of items", thousands, 0, false, GetMaxImageSide()},
      {"unknown unit", unknownUnit, 0, false, 0},
      {"invalid UTF-8", brokenText, 0, false, 0},
      {"width 1", SampleTicket(), 1, false, 0},
      {"huge width", SampleTicket(), 0xFFFFFFFFu, true, 0},
      {"impossible date", badDate, 0, true, 0},
      {"link too long for a QR code", hugeLink, 0, true, 0},
  };
  for (const Case& c : cases) {
    TBitmap image;
    if (c.raises) {
      EXPECT_ANY_THROW(DrawTicket(c.request, false, image, c.width)) << c.name;
      continue;
    }
    std::vector<std::string> rows;
    ASSERT_NO_THROW(rows = DrawTicket(c.request, false, image, c.width)) << c.name;
    // Width 0 gives 380; any other accepted width, even 1, is used as is.
    EXPECT_EQ(image.Width(), c.width == 0 ? 380 : int(c.width)) << c.name;
    EXPECT_GT(image.Height(), 0) << c.name;
    if (c.height) {
      EXPECT_EQ(image.Height(), c.height) << c.name;
    }
    // Cases are picked by name; only the unknown-unit case gets a row check.
    if (std::string(c.name) == "unknown unit") {
      EXPECT_EQ(rows[6], " | 1.5  x 150 ₸ | 225.00 ₸");  // a blank and no unit
    }
  }
}

TEST(RenderShiftReport, RowsOfAZReport) {
  TBitmap image;
  TDrawingRecorder rec;
  // The 0 after the report selects the Z heading; the empty-report test passes 1 and gets the X
  // heading.
  DrawShiftReportImage(image, SampleReport(), 0, 0, SampleRegInfo());
  const std::vector<std::string> expected = {
      "ЖШС «Тұрақ Сауда»",
      "Алматы қ., Абай даңғылы, 150",
      "ЖСН (БСН) / ИИН (БИН)~180340021517",
      "---",
      "Z-есебі / Z-отчет",
      "---",
      "№1 бөлім / Секция №1 | 1",
      "Сатылым / Продажа [5] | 1500.00 ₸",
      "Сатуды қайтару / Возврат продажи [1] | 200.00 ₸",
      "---",
      "№2 бөлім / Секция №2 | 2",
      "Сатылым / Продажа [2] | 350.50 ₸",
      "---",
      "ҚҚС бойынша қорытынды / Итог по НДС",
      "ҚҚС 12% / НДС 12%",
      "Сатылым / Продажа",
      "ҚҚС бойынша айналым / Оборот по НДС | 1850.50 ₸",
      "ҚҚС / НДС | 198.27 ₸",
      "Төлемдер түрі бойынша барлығы / Итого по типам платежей",
      "Сатылым / Продажа",  // the tare payment (count 0, sum 0) is left out
      "Қолма-қол ақшамен / Наличными [4] | 1200.00 ₸",
      "Картамен / Картой [3] | 650.50 ₸",
      "Сатуды қайтару / Возврат продажи",  // purchases: a sum but no count, left out
      "Қолма-қол ақшамен / Наличными [1] | 200.00 ₸",
      "Ауысым басындағы қалпына келтірмейтін сома / Необнуляемые суммы на начало смены",
      "Сатылым / Продажа | 125000.00 ₸",
      "Сатуды қайтару / Возврат продажи | 3200.00 ₸",
      "Қалпына келтірмейтін сома / Необнуляемые суммы",
      "Сатылым / Продажа | 126850.50 ₸",
      "Сатуды қайтару / Возврат продажи | 3400.00 ₸",
      "Ауысым қорытындысы / Сменный итог",
      "Сатылым / Продажа [7] | 1850.50 ₸",
      "Сатуды қайтару / Возврат продажи [1] | 200.00 ₸",
      "Кассадағы қолма-қол ақша / Наличные в кассе | 1000.00 ₸",
      "Кіріс / Выручка | -150.00 ₸",
      "---",
      "Ауысым / Смена ~№ 12 | 15.01.2024~23:05:09",
      "МЗН / ЗНМ~SWK00032685 | МТН / РНМ~010102360816",
  };
  EXPECT_EQ(RowTexts(rec), expected);
  EXPECT_EQ(rec.Rows[0].Top, 10);
  // The shift report starts 10 pixels from the top and ends 15 pixels below its last row.
  EXPECT_EQ(image.Height(), rec.Rows.back().Top + rec.Rows.back().Height + 15);
}

TEST(RenderShiftReport, EmptyReportKeepsEveryHeading) {
  TBitmap image;
  TDrawingRecorder rec;
  // A default report and default registration info give empty strings and zero counts, yet every
  // heading is still drawn.
  DrawShiftReportImage(image, proto::report::TZXReport(), 1, 0, proto::service::TRegInfo());
  const std::vector<std::string> expected = {
      "",
      "",
      "ЖСН (БСН) / ИИН (БИН)~",
      "---",
      "X-есебі / X-отчет",
      "---",
      "ҚҚС бойынша қорытынды / Итог по НДС",
      "Төлемдер түрі бойынша барлығы / Итого по типам платежей",
      "Ауысым басындағы қалпына келтірмейтін сома / Необнуляемые суммы на начало смены",
      "Қалпына келтірмейтін сома / Необнуляемые суммы",
      "Ауысым қорытындысы / Сменный итог",
      "Кассадағы қолма-қол ақша / Наличные в кассе | 0.00 ₸",
      "Кіріс / Выручка | 0.00 ₸",
      "---",
      "Ауысым / Смена ~№ 0 | 30.12.1899~00:00:00",
      "МЗН / ЗНМ~ | МТН / РНМ~",
  };
  EXPECT_EQ(RowTexts(rec), expected);
}

TEST(RenderSectionReport, SectionsAndCashiers) {
  // Type 2 groups by section and type 3 by cashier; the rows differ only in the title and group
  // word.
  for (std::uint8_t type : {2, 3}) {
    TBitmap image;
    TDrawingRecorder rec;
    DrawSectionReportImage(image, SampleReport(), type, 0, SampleRegInfo());
    const std::string group = type == 2 ? "Секция" : "Кассир";
    const std::vector<std::string> expected = {
        "ЖШС «Тұрақ Сауда»",
        "ИИН/БИН: 180340021517",
        "Сер. номер ККМ: SWK00032685",
        "Рег. номер: 010102360816",
        "15.01.2024 23:05:09",
        "Номер смены: 12",
        type == 2 ? "Отчёт по секциям | " : "Отчёт по кассирам | ",
        group + ": 1 | ",
        "Продаж: 5 | 1500.00 ₸",
        "Возвратов продаж: 1 | 200.00 ₸",
        group + ": 2 | ",
        "Продаж: 2 | 350.50 ₸",
    };
    EXPECT_EQ(RowTexts(rec), expected);
    EXPECT_EQ(image.Width(), 380);
  }
}

TEST(RenderSectionReport, WithoutSectionsTwoRulesAcrossTheWholeWidth) {
  TBitmap image;
  TDrawingRecorder rec;
  proto::report::TZXReport report = SampleReport();
  report.sections.clear();
  DrawSectionReportImage(image, report, 2, 0, SampleRegInfo());
  // Six header rows plus the title, and nothing for sections.
  ASSERT_EQ(rec.Rows.size(), 7u);
  EXPECT_EQ(rec.Rows[6].Texts[0], "Отчёт по секциям");
  // Rules: 5 below the shift number line and 5 below the title; each spans 380 pixels.
  const int first = rec.Rows[5].Top + rec.Rows[5].Height + 5;
  const int second = rec.Rows[6].Top + rec.Rows[6].Height + 5;
  EXPECT_EQ(image.Height(), second + 5);
  for (int y : {first, second}) {
    // A band 2 pixels high around each rule's y; the rule must start at x 2 or less and reach 376
    // or more.
    TRect ink = DarkBox(image, TRect{0, y - 1, 380, y + 1});
    EXPECT_LE(ink.Left, 2) << y;
    EXPECT_GE(ink.Right, 376) << y;
  }
}

TEST(RenderRegInfo, EveryKeyOfEveryBlock) {
  proto::service::TRegInfo reg = SampleRegInfo();
  // Resetting the POS block makes its keys print with empty values.
  reg.pos = proto::reginfo::TPosRegInfo();
  TBitmap image;
  TDrawingRecorder rec;
  DrawRegInfoImage(image, 0, reg);
  const std::vector<std::string> expected = {
      "KKM",
      "point_of_payment_number: 1",
      "terminal_number: 2",
      "fns_kkm_id: 010102360816",
      "serial_number: SWK00032685",
      "kkm_id: 2950452963",
      "POS",
      "title: ",
      "address: ",
      "ORG",
      "title: ЖШС «Тұрақ Сауда»",
      "address: Алматы қ., Сәтбаев к-сі, 22",
      "inn: 180340021517",
      "taxation_type: 100",
      "okved: 47110",
      "tenantId: 7",
  };
  EXPECT_EQ(RowTexts(rec), expected);
  EXPECT_EQ(image.Height(), rec.Rows.back().Top + rec.Rows.back().Height + 15);
}

TEST(RenderPictures, NoLabelFallsBackToMissingGlyphs) {
  // Every text of the sample pictures, in the regular and the bold face.
  std::vector<std::string> texts;
  {
    TBitmap image;
    TDrawingRecorder rec;
    // One recorder collects the rows of all three pictures, drawn into the same bitmap one after
    // another.
    DrawTicketImage(image, SampleTicket(), true, 0, SampleRegInfo(), SampleVat(), SampleAds(),
                    SampleOfd());
    DrawShiftReportImage(image, SampleReport(), 0, 0, SampleRegInfo());
    DrawSectionReportImage(image, SampleReport(), 3, 0, SampleRegInfo());
    for (const auto& row : rec.Rows)
      for (const auto& t : row.Texts) texts.push_back(t);
  }
  TCanvas canvas(100, 100);
  TCustomFont bold;
  bold.Style = fsBold;
  for (const std::string& t : texts) {
    // Each recorded text, in both faces, must have a glyph for every character.
    EXPECT_EQ(canvas.UnknownGlyphs(t, TCustomFont()), 0) << t;
    EXPECT_EQ(canvas.UnknownGlyphs(t, bold), 0) << t;
  }
}

TEST(RenderPictures, ThreadsDrawTheSamePixels) {
  // Handlers draw on their own threads at the same time; fonts and layouts are per thread.
  auto draw = [](TBitmap& image) {
    DrawTicketImage(image, SampleTicket(), false, 0, SampleRegInfo(), SampleVat(), SampleAds(),
                    SampleOfd());
  };
  TBitmap reference;
  // The reference is drawn on the main thread first, then four threads draw at the same time.
  draw(reference);
  std::vector<TBitmap> images(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own bitmap; the shared lambda captures nothing and is only called.
  for (TBitmap& image : images) threads.emplace_back([&draw, &image] { draw(image); });
  for (std::thread& t : threads) t.join();
  for (const TBitmap& image : images) {
    ASSERT_EQ(image.Width(), reference.Width());
    ASSERT_EQ(image.Height(), reference.Height());
    // The pixels are compared as one contiguous block of Width times Height values, starting at
    // the first scan line.
    EXPECT_TRUE(std::equal(image.ScanLine(0), image.ScanLine(0) + image.Width() * image.Height(),
                           reference.ScanLine(0)));
  }
}
