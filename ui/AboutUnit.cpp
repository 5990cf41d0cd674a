/*
 * Describes the About box as data: the form's size, dialog border and font, and a table of four
 * controls, each with position, caption and tab order. Both go to TForm, which creates and places
 * the controls. The constructor then binds the OK button to closing the form with IDOK, and the
 * link label's click to opening the maker's address through ShellOpen.
 */
#include "ui/AboutUnit.h"

namespace quillop::ui {

using enum TControlKind;

const TFormLayout AboutFormLayout = {
    .ClassName = L"TAboutForm",
    .Caption = L"About",
    .ClientWidth = 292,
    .ClientHeight = 137,
    .BorderStyle = TBorderStyle::Dialog,
    .Position = TPosition::OwnerFormCenter,
    .FontName = L"Tahoma",
    .FontHeight = -11,
};

// clang-format off
const std::array<TControlLayout, 4> AboutFormControls = {{
//  Name           Kind        Left Top  Width Height Caption                                                                         Tab
  {"StaticText1",  StaticText, 24,  16,  100,  17,    L"Quillop 1.0",                                                                 0},
  {"StaticText2",  StaticText, 24,  39,  200,  17,    L"Copyright (C) 2013 The Quillop Authors",                                      1},
  {"OkButton",     Button,     209, 104, 75,   25,    L"OK",                                                                          2},
  {"LinkLabel1",   LinkLabel,  24,  72,  159,  19,    L" <a href=\"http://www.quillop.example.org\">http://www.quillop.example.org</a>", 3},
}};
// clang-format on

TAboutForm::TAboutForm(HWND owner) : TForm(AboutFormLayout, AboutFormControls, owner) {
  // When the form is shown modally, Close(IDOK) ends ShowModal's loop and makes IDOK its result;
  // otherwise it sends WM_CLOSE to the window.
  OnClick("OkButton", [this] { Close(IDOK); });
  OnLinkClick("LinkLabel1", [this] { LinkLabel1LinkClick(); });
}

void TAboutForm::LinkLabel1LinkClick() {
  // The address is fixed here rather than taken from the clicked link.
  ShellOpen(Handle(), String(MakerAddress));
}

}  // namespace quillop::ui
