#pragma once

#include <string>

namespace ws {

// The name a save dialog writes: a chosen name without an extension ("deck", ".deck") gets the
// extension of the dialog's filter ("pptx" → "deck.pptx"); a name that has one ("deck.PPTX",
// "my.deck") and a dialog without filters (empty extension) keep the name as chosen.
std::string with_filter_extension(const std::string& chosen_path, const std::string& extension);

} // namespace ws
