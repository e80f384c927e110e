// Where the program keeps its files: the data folder, the sealing key and the program itself.
// These only compute paths; nothing is created.
#pragma once

#include <filesystem>
#include <string>

namespace velkor {

// $XDG_DATA_HOME/VelkorWhatsApp, else ~/.local/share/VelkorWhatsApp, else the relative folder
// "VelkorWhatsAppData".
std::filesystem::path dataDir();

// Where the per-user sealing key lives: outside the data folder, so that a copied data folder
// does not carry the means to open its own key.
std::filesystem::path sealKeyPath();

// The path of the running program; empty when it cannot be found.
std::string executablePath();

}  // namespace velkor
