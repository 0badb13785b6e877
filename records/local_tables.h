// Tables with no wire form: the client's rate board layout (only KestoClient
// declares them), its chosen scanner, and three tables that both programs declare so
// that both databases hold them, though nothing reads or writes them.
#pragma once

#include "records/tables.h"

// Rate board window settings; the client keeps exactly one row.
struct ScreenSetting {
    // Each member has a default, so a record made without arguments holds zeros, false and empty
    // texts rather than null pointers. TYPE_DESCRIPTOR lists the members in the order they are
    // declared, as every struct in this file does.
    int4 width = 0;
    int4 height = 0;
    const char* filename = "";   // background picture; "" = none
    int4 top = 0;
    int4 left = 0;
    int4 secondTime = 0;         // seconds between ticks; 0 or less = no rate board
    TYPE_DESCRIPTOR(ScreenSetting,
        FIELD(width), FIELD(height), FIELD(filename), FIELD(top), FIELD(left),
        FIELD(secondTime));
};

// Saved state of one control of a laid-out window. The capitalised names mirror the
// control properties they keep.
struct FieldRecord {
    const char* formName = "";
    const char* fieldName = "";
    // Top, Left, Width and Height are int4 here, while ChequeSetup keeps its positions in int2.
    int4 Top = 0;
    int4 Left = 0;
    int4 Width = 0;
    int4 Height = 0;
    dbByteArray Font;            // labels and memos: font description; pictures: JPEG
    int4 FontColor = 0;
    int4 Color = 0;
    const char* value = "";
    // Starts false, so a record made without arguments describes a control that is not visible.
    bool Visible = false;
    TYPE_DESCRIPTOR(FieldRecord,
        FIELD(formName), FIELD(fieldName), FIELD(Top), FIELD(Left), FIELD(Width),
        FIELD(Height), FIELD(Font), FIELD(FontColor), FIELD(Color), FIELD(value),
        FIELD(Visible));
};

struct ScannerSetup {
    const char* scanner = "";    // TWAIN source product name; "" = none chosen
    // Starts false alongside an empty scanner.
    bool used = false;
    TYPE_DESCRIPTOR(ScannerSetup,
        FIELD(scanner), FIELD(used));
};

// Each printed item (name, amount, amount text, year, month, day, back) has its own Left, Top,
// colour and font. The two images and amount2 have a position only.
struct ChequeSetup {
    // The page size is real4, while every item position below is int2.
    real4 pageWidth = 0;
    real4 pageHeight = 0;
    int2 nameLeft = 0;
    int2 nameTop = 0;
    int4 nameColor = 0;
    dbByteArray nameFont;
    int2 amountLeft = 0;
    int2 amountTop = 0;
    int4 amountColor = 0;
    dbByteArray amountFont;
    int2 amountTextLeft = 0;
    int2 amountTextTop = 0;
    int4 amountTextColor = 0;
    dbByteArray amountTextFont;
    dbByteArray image;
    int2 imageLeft = 0;
    int2 imageTop = 0;
    int2 yearLeft = 0;
    int2 yearTop = 0;
    int4 yearColor = 0;
    dbByteArray yearFont;
    int2 monthLeft = 0;
    int2 monthTop = 0;
    int4 monthColor = 0;
    dbByteArray monthFont;
    int2 dayLeft = 0;
    int2 dayTop = 0;
    int4 dayColor = 0;
    dbByteArray dayFont;
    const char* string = "";
    int2 amount2Left = 0;
    int2 amount2Top = 0;
    bool vertical = false;
    const char* name = "";
    bool chineseAmount = false;
    bool englishMonth = false;
    int2 separateLen = 0;
    dbByteArray image2;
    int2 image2Left = 0;
    int2 image2Top = 0;
    bool autoSaveCheque = false;
    // An int4 here, while Cheque's chequeNo is a text.
    int4 chequeNo = 0;
    int2 backLeft = 0;
    int2 backTop = 0;
    int4 backColor = 0;
    dbByteArray backFont;
    int1 printer = 0;
    int1 decimal = 0;
    TYPE_DESCRIPTOR(ChequeSetup,
        FIELD(pageWidth), FIELD(pageHeight), FIELD(nameLeft), FIELD(nameTop),
        FIELD(nameColor), FIELD(nameFont), FIELD(amountLeft), FIELD(amountTop),
        FIELD(amountColor), FIELD(amountFont), FIELD(amountTextLeft), FIELD(amountTextTop),
        FIELD(amountTextColor), FIELD(amountTextFont), FIELD(image), FIELD(imageLeft),
        FIELD(imageTop), FIELD(yearLeft), FIELD(yearTop), FIELD(yearColor), FIELD(yearFont),
        FIELD(monthLeft), FIELD(monthTop), FIELD(monthColor), FIELD(monthFont),
        FIELD(dayLeft), FIELD(dayTop), FIELD(dayColor), FIELD(dayFont), FIELD(string),
        FIELD(amount2Left), FIELD(amount2Top), FIELD(vertical), FIELD(name),
        FIELD(chineseAmount), FIELD(englishMonth), FIELD(separateLen), FIELD(image2),
        FIELD(image2Left), FIELD(image2Top), FIELD(autoSaveCheque), FIELD(chequeNo),
        FIELD(backLeft), FIELD(backTop), FIELD(backColor), FIELD(backFont), FIELD(printer),
        FIELD(decimal));
};

// The three string groups, string1 to string3, share one shape: H and V as real8, a colour as int4
// and a font as dbByteArray.
struct BarcodeSetup {
    const char* barcode = "";
    int4 barcodeColor = 0;
    dbByteArray barcodeFont;
    int2 height = 0;
    int1 code = 0;
    bool display = false;
    // horizontal and vertical are real8, as are all the page, margin and cell measures below.
    real8 horizontal = 0;
    real8 vertical = 0;
    real8 string1H = 0;
    real8 string1V = 0;
    int4 string1Color = 0;
    dbByteArray string1Font;
    real8 string2H = 0;
    real8 string2V = 0;
    int4 string2Color = 0;
    dbByteArray string2Font;
    real8 string3H = 0;
    real8 string3V = 0;
    int4 string3Color = 0;
    dbByteArray string3Font;
    int1 pageSize = 0;
    real8 pageHeight = 0;
    real8 pageWidth = 0;
    int2 pageNo = 0;
    real8 top = 0;
    real8 left = 0;
    real8 right = 0;
    real8 bottom = 0;
    real8 cellHeight = 0;
    real8 cellWidth = 0;
    int2 col = 0;
    int2 row = 0;
    // Two separate flags, both false by default.
    bool printBarcode = false;
    bool printString = false;
    int1 printer = 0;
    TYPE_DESCRIPTOR(BarcodeSetup,
        FIELD(barcode), FIELD(barcodeColor), FIELD(barcodeFont), FIELD(height), FIELD(code),
        FIELD(display), FIELD(horizontal), FIELD(vertical), FIELD(string1H),
        FIELD(string1V), FIELD(string1Color), FIELD(string1Font), FIELD(string2H),
        FIELD(string2V), FIELD(string2Color), FIELD(string2Font), FIELD(string3H),
        FIELD(string3V), FIELD(string3Color), FIELD(string3Font), FIELD(pageSize),
        FIELD(pageHeight), FIELD(pageWidth), FIELD(pageNo), FIELD(top), FIELD(left),
        FIELD(right), FIELD(bottom), FIELD(cellHeight), FIELD(cellWidth), FIELD(col),
        FIELD(row), FIELD(printBarcode), FIELD(printString), FIELD(printer));
};

// setup holds a reference to a ChequeSetup record rather than a copy of its fields.
struct Cheque {
    // A text here, while ChequeSetup's chequeNo is an int4.
    const char* chequeNo = "";
    const char* description = "";
    real8 amount = 0;
    dbReference<ChequeSetup> setup;
    // A dbDateTime, not one of the int32 stamps of records/format.h.
    dbDateTime transDate;
    const char* customerName = "";
    TYPE_DESCRIPTOR(Cheque,
        FIELD(chequeNo), FIELD(description), FIELD(amount), FIELD(setup), FIELD(transDate),
        FIELD(customerName));
};
