/* Declares a single function that takes nothing and returns an int. */
int stray();
