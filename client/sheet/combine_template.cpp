// Writes the spreadsheet form that the exchange list fills with up to ten exchanges of one
// customer ("Excel列印"): the customer's details, the date and number of the first
// exchange, a remark, and one line per exchange (number, currency, Buy or Sell, amount,
// rate, Hong Kong dollars) from row 17 to row 26. The build runs it and puts the form
// beside KestoClient as "combine.xls" (an .xlsx workbook under the name the program looks
// for); the program fills copies of it and never writes it.
//
//     make_combine_template <output file>
//
// The cells the program fills carry their final formats here, so that filling them
// changes values only.
#include <xlsxwriter.h>

#include <cstdio>

namespace {

struct Formats {
    lxw_format* title;
    lxw_format* label;
    lxw_format* value;         // a filled text on a line of its own
    lxw_format* head;          // the lines' header row
    lxw_format* lineText;
    lxw_format* lineCentre;
    lxw_format* lineAmount;
    lxw_format* lineRate;
    lxw_format* remark;
    lxw_format* total;
};

lxw_format* bordered(lxw_workbook* book) {
    lxw_format* f = workbook_add_format(book);
    format_set_border(f, LXW_BORDER_THIN);
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    return f;
}

Formats makeFormats(lxw_workbook* book) {
    Formats f{};
    f.title = workbook_add_format(book);
    format_set_bold(f.title);
    format_set_font_size(f.title, 16);
    format_set_align(f.title, LXW_ALIGN_CENTER);
    format_set_align(f.title, LXW_ALIGN_VERTICAL_CENTER);

    f.label = workbook_add_format(book);
    format_set_bold(f.label);
    format_set_align(f.label, LXW_ALIGN_RIGHT);

    f.value = workbook_add_format(book);
    format_set_bottom(f.value, LXW_BORDER_THIN);

    f.head = bordered(book);
    format_set_bold(f.head);
    format_set_align(f.head, LXW_ALIGN_CENTER);
    format_set_bg_color(f.head, 0xD9D9D9);

    f.lineText = bordered(book);
    f.lineCentre = bordered(book);
    format_set_align(f.lineCentre, LXW_ALIGN_CENTER);
    f.lineAmount = bordered(book);
    format_set_num_format(f.lineAmount, "#,##0.00");
    f.lineRate = bordered(book);
    format_set_num_format(f.lineRate, "0.0000##");

    f.remark = bordered(book);
    format_set_text_wrap(f.remark);
    format_set_align(f.remark, LXW_ALIGN_VERTICAL_TOP);

    f.total = bordered(book);
    format_set_bold(f.total);
    format_set_num_format(f.total, "#,##0.00");
    return f;
}

// Rows and columns as the spreadsheet counts them (from 1).
struct Sheet {
    lxw_worksheet* ws;
    lxw_error error = LXW_NO_ERROR;

    void keep(lxw_error e) {
        if (error == LXW_NO_ERROR) error = e;
    }
    void text(int row, int col, const char* s, lxw_format* f) {
        keep(worksheet_write_string(ws, row - 1, col - 1, s, f));
    }
    void blank(int row, int col, lxw_format* f) { keep(worksheet_write_blank(ws, row - 1, col - 1, f)); }
    void merge(int row, int first, int last, const char* s, lxw_format* f, int lastRow = 0) {
        keep(worksheet_merge_range(ws, row - 1, first - 1, (lastRow ? lastRow : row) - 1, last - 1, s, f));
    }
};

void layOut(Sheet& s, const Formats& f) {
    const double widths[] = {2, 8, 12, 10, 7, 9, 14, 10, 12, 4, 16};
    for (int c = 0; c < 11; c++) s.keep(worksheet_set_column(s.ws, c, c, widths[c], nullptr));
    s.keep(worksheet_set_row(s.ws, 0, 30, nullptr));

    s.merge(1, 2, 11, "外幣兌換交易單 Foreign Exchange Transaction", f.title);
    // The customer: G2 name, G3 to G5 address, G6 mobile, I6 fax.
    s.text(2, 6, "客戶名稱 Name:", f.label);
    s.merge(2, 7, 11, "", f.value);
    s.text(3, 6, "地址 Address:", f.label);
    for (int row = 3; row <= 5; row++) s.merge(row, 7, 11, "", f.value);
    s.text(6, 6, "手提 Mobile:", f.label);
    s.blank(6, 7, f.value);
    s.text(6, 8, "傳真 Fax:", f.label);
    s.merge(6, 9, 11, "", f.value);
    // The first exchange: D9 date, H9 number.
    s.text(9, 3, "日期 Date:", f.label);
    s.merge(9, 4, 5, "", f.value);
    s.text(9, 7, "編號 No.:", f.label);
    s.merge(9, 8, 9, "", f.value);
    // C13 remark.
    s.text(13, 2, "備註:", f.label);
    s.merge(13, 3, 11, "", f.remark, 14);

    // The lines, rows 17 to 26: B number, C currency, E Buy/Sell, G amount, I rate, K HKD.
    s.text(16, 2, "No.", f.head);
    s.merge(16, 3, 4, "貨幣 Currency", f.head);
    s.merge(16, 5, 6, "Buy / Sell", f.head);
    s.merge(16, 7, 8, "金額 Amount", f.head);
    s.merge(16, 9, 10, "匯率 Rate", f.head);
    s.text(16, 11, "港幣 HKD", f.head);
    for (int row = 17; row <= 26; row++) {
        s.blank(row, 2, f.lineCentre);
        s.merge(row, 3, 4, "", f.lineText);
        s.merge(row, 5, 6, "", f.lineCentre);
        s.merge(row, 7, 8, "", f.lineAmount);
        s.merge(row, 9, 10, "", f.lineRate);
        s.blank(row, 11, f.lineAmount);
    }
    s.merge(27, 9, 10, "合計 Total:", f.head);
    s.keep(worksheet_write_formula(s.ws, 26, 10, "=SUM(K17:K26)", f.total));

    s.text(30, 2, "客戶簽署 Customer:", nullptr);
    s.merge(30, 4, 6, "", f.value);
    s.text(30, 8, "經手人 Teller:", nullptr);
    s.merge(30, 9, 11, "", f.value);

    worksheet_set_paper(s.ws, 9);   // A4
    worksheet_set_portrait(s.ws);
    worksheet_fit_to_pages(s.ws, 1, 1);
    s.keep(worksheet_print_area(s.ws, 0, 0, 30, 10));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_combine_template <output file>\n");
        return 2;
    }
    lxw_workbook* book = workbook_new(argv[1]);
    if (book == nullptr) {
        std::fprintf(stderr, "make_combine_template: cannot create %s\n", argv[1]);
        return 1;
    }
    // A fixed creation time: the same build makes the same file.
    static char title[] = "combine";
    lxw_doc_properties properties{};
    properties.title = title;
    properties.created = 1704067200;
    workbook_set_properties(book, &properties);
    Formats formats = makeFormats(book);
    Sheet sheet{workbook_add_worksheet(book, "Sheet1")};
    if (sheet.ws == nullptr) sheet.error = LXW_ERROR_MEMORY_MALLOC_FAILED;
    if (sheet.error == LXW_NO_ERROR) layOut(sheet, formats);
    lxw_error closed = workbook_close(book);
    lxw_error error = sheet.error != LXW_NO_ERROR ? sheet.error : closed;
    if (error != LXW_NO_ERROR) {
        std::fprintf(stderr, "make_combine_template: %s\n", lxw_strerror(error));
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
