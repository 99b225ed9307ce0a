// Localized help of the administration client: the summary and one file per subcommand, UTF-8
// XML files in ZEWFILEPATH/<locale>/, with the parent locale and en_US as fall-backs.
#pragma once

#include <string>
#include <vector>

class ZAF_DOMNode;

// words: the command line without the program name ("help", "?" or a subcommand, and the
// subcommand whose help is wanted). 1 help read (printed or not), 8 empty file, 9 no file.
int helpFunc(const std::vector<std::string>& words);

// Prints a node's text and, recursively, its child elements' texts. 0.
int printHelpMessage(ZAF_DOMNode* node);
