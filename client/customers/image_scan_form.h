// TImageScanForm ("圖案文件資料"): the dialog in which the teller gets the picture of one
// customer document and names it: scanned, loaded from a .BMP or .JPG file, saved to a
// file, printed or deleted. The opener puts the current picture and name in, shows it
// modally and takes them back on OK; the dialog itself never talks to the server.
//
// OK comes from save (a name and a picture) or from "刪除圖案" (the picture cleared).
//
// A scan reads the device on a worker thread while TScanProgressForm is up, so that the
// windows and the main window's message poll go on (the server drops a connection idle
// for a minute); the connection carries no request of ours while the device is read.
#pragma once

#include "client/customers/scanner.h"
#include "ui/form.h"

#include <memory>

class QLabel;
class LocalDatabase;

namespace ui {
class Button;
class Edit;
class ImageView;
class Panel;
}  // namespace ui

// "掃描文件": up while the device is read; its cancel ends the scan.
class TScanProgressForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TScanProgressForm(QWidget* owner = nullptr);

    QLabel* msg;
    ui::Button* cancelButton;
    ui::Action* cancelAction;

    // Runs on the window's thread when the cancel is asked for (button, Esc, close box).
    std::function<void()> onCancel;
    // The scan is over: the window closes.
    void scanEnded();
    bool ended() const { return over; }

    void cancelActionExecute();
    void reject() override;

  private:
    bool over = false;
};

// Reads the picture of an opened scanner on a worker thread behind TScanProgressForm.
Scanner::AcquireResult acquireBehindProgress(Scanner& scanner, QImage& picture,
                                             const ScanWish& wish, QWidget* owner);

class TImageScanForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TImageScanForm(QWidget* owner = nullptr);
    ~TImageScanForm() override;

    ui::ImageView* Image;
    ui::Panel* bottomPanel;
    ui::Button* cPrint;
    ui::Button* imageButton;
    ui::Button* deleteImageButton;
    ui::Button* scanButton;
    ui::Button* saveButton;
    ui::Button* selectScanerButton;
    QLabel* nameLabel;
    ui::Edit* name;
    ui::Button* uSave;
    ui::Button* cCancel;
    ui::Action* saveAction;
    ui::Action* Action1;

    // Where the chosen scanner is kept: the program's local database unless the opener
    // gives another.
    LocalDatabase* local;
    // The scanner layer (tests put one in whose SANE does not start) and the way the
    // device is chosen (the chooser window over this dialog).
    std::unique_ptr<Scanner> scanner;
    ScannerChooser chooser;

    const QImage& picture() const;
    void setPicture(const QImage& picture);

    void scanButtonClick();
    void selectScanerButtonClick();
    void imageButtonClick();
    void saveButtonClick();
    void cPrintClick();
    void deleteImageButtonClick();
    void saveActionExecute();
    void Action1Execute();

  protected:
    void formShow() override;

  private:
    void buildControls();
    ui::Button* addButton(const char* objectName, const QString& caption,
                          std::function<void()> click);
    // The local database for the scanner's row; false after saying it is not open.
    bool haveLocal();
};
