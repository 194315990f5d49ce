#pragma once

#include <QString>

#include "app/user_rules.h"

namespace quillbox::ui {

// A broken user rule, in the window's words.
QString UserRuleWording(const app::UserRuleError& error);

}  // namespace quillbox::ui
