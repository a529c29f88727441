// ampgain-campaign: the campaign's commands.
#include "campaign/campaign_command.h"

int main(int argc, char** argv) {
    return ampgain::campaign::campaign_main(argc, argv);
}
