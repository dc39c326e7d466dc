#include "Updater.h"

namespace dorvel::updater
{

} // namespace dorvel::updater
