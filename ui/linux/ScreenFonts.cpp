#include "ui/ScreenFonts.h"

#include "ui/FontSubstitution.h"

namespace tav::fonts
{

struct ScreenFonts::Impl
{
    ScopedFontSubstitution substitution;
};

ScreenFonts::ScreenFonts() : impl(std::make_unique<Impl>()) {}

ScreenFonts::~ScreenFonts() = default;

} // namespace tav::fonts
