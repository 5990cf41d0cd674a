// The About box: the program's name and version, the rights notice and a link to
// the maker's web site. Shown modally over the main window. User-interface thread only.
#pragma once

#include <array>

#include "ui/Forms.h"

namespace quillop::ui {

// The maker's web address: the link's text and the address its click opens.
inline constexpr std::u16string_view MakerAddress = u"http://www.quillop.example.org";

extern const TFormLayout AboutFormLayout;
extern const std::array<TControlLayout, 4> AboutFormControls;

class TAboutForm : public TForm {
 public:
  explicit TAboutForm(HWND owner);

 private:
  void LinkLabel1LinkClick();
};

}  // namespace quillop::ui
