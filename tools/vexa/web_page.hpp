// The files of vexa web's page, served from memory.
#pragma once

namespace vexa::tool::web_page {

extern const char kIndexHtml[];
extern const char kStyleCss[];
extern const char kAppJs[];

}  // namespace vexa::tool::web_page
