#pragma once
// The status page and its script, served by Receptra itself: nothing is fetched from
// elsewhere. The script reads /status.json every few seconds and fills the page; every text
// a peer sent goes in as text, never as markup.
#include <string>

namespace kastrel::server {

const std::string& StatusPageHtml();
const std::string& StatusPageScript();
// Lets the page run its own script and read its own JSON, and nothing else.
const char* StatusPagePolicy();

} // namespace kastrel::server
