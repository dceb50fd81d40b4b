// The maker's contact addresses: shown in the console's about panel and handed to restore
// programs in the title of self-restoring archives. A build may set its own (-DOMBREL_...).
#pragma once

#ifndef OMBREL_SUPPORT_MAIL
#define OMBREL_SUPPORT_MAIL "support@ombrel.example"
#endif
#ifndef OMBREL_HOME_ADDRESS
#define OMBREL_HOME_ADDRESS "http://www.ombrel.example"
#endif
#ifndef OMBREL_HOME_PAGE
#define OMBREL_HOME_PAGE "/service/index.html"
#endif
