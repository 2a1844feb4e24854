// Backtested on NAS100.r / H1, 2019.01.02 - 2026.01.02
input double StopLoss = 2.5; // sl
input int MagicNumber = 11;
input double ProfitTargetCoef1 = 3.3;        //ProfitTargetCoef1
input string s = "a;b\"c";
input string sep = "-------- Geral --------";
sinput const bool UseX = true;
int sqVerboseMode = 1;
