// ampgain-campaign: the campaign's commands.
#include "base/console.h"
#include "campaign/campaign_command.h"

// guarded_main calls campaign_main, and its result becomes the exit status.
int main(int argc, char** argv) {
    return ampgain::guarded_main("ampgain-campaign", ampgain::campaign::campaign_main, argc, argv);
}
