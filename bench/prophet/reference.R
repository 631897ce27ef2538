# Runs the reference Prophet package (R) on one CSV series (ds,y) the way the
# backend runs ours: fit with the given interval width, a 30-day forecast one
# day apart, one step after the history, cross-validation with the given
# horizon, a period of half a horizon and the initial window of the longest
# seasonality or three horizons; prints timings and results as JSON.
#
#   Rscript reference.R <csv> <interval_width> <horizon_days>

args <- commandArgs(trailingOnly = TRUE)
suppressMessages({
  library(prophet)
  library(jsonlite)
})

df <- read.csv(args[1], stringsAsFactors = FALSE)
df$ds <- as.POSIXct(df$ds, tz = "UTC", tryFormats = c("%Y-%m-%d %H:%M:%S", "%Y-%m-%d"))
df$y <- suppressWarnings(as.numeric(df$y))
width <- as.numeric(args[2])
horizon <- as.numeric(args[3])

secs <- function(t0) as.numeric(difftime(Sys.time(), t0, units = "secs"))

t0 <- Sys.time()
m <- suppressMessages(prophet(df, interval.width = width))
fit_s <- secs(t0)

last <- max(m$history.dates)
t0 <- Sys.time()
fc <- predict(m, data.frame(ds = last + (1:30) * 86400))
predict_s <- secs(t0)
dates <- sort(unique(m$history.dates))
step <- as.numeric(difftime(dates[length(dates)], dates[length(dates) - 1], units = "secs"))
t0 <- Sys.time()
one <- predict(m, data.frame(ds = last + step))
predict_one_s <- secs(t0)

# The bounds are simulated: five more seeded draws show the reference's own
# spread and give a mean to compare with.
future <- data.frame(ds = last + (1:30) * 86400)
redraws <- lapply(1:5, function(seed) {
  set.seed(seed)
  f <- predict(m, future)
  o <- predict(m, data.frame(ds = last + step))
  list(yhat_lower = f$yhat_lower, yhat_upper = f$yhat_upper, one_step = c(o$yhat[1], o$yhat_lower[1], o$yhat_upper[1]))
})

longest <- 0
for (s in m$seasonalities) longest <- max(longest, s$period)
initial <- max(3 * horizon, longest)
t0 <- Sys.time()
cv <- suppressMessages(cross_validation(m, horizon = horizon, period = horizon / 2, initial = initial,
                                        units = "days"))
pm <- performance_metrics(cv, rolling_window = 0.1)
cv_s <- secs(t0)

out <- list(
  fit_s = fit_s, predict_s = predict_s, predict_one_s = predict_one_s, cv_s = cv_s,
  seasonalities = names(m$seasonalities),
  n_changepoints = m$n.changepoints,
  sigma_obs = m$params$sigma_obs[1],
  yhat = fc$yhat, yhat_lower = fc$yhat_lower, yhat_upper = fc$yhat_upper,
  one_step = c(one$yhat[1], one$yhat_lower[1], one$yhat_upper[1]),
  redraws = redraws,
  lambda = mean(abs(m$params$delta)),
  log_posterior = m$stan.fit$value,
  cv_rows = nrow(cv), cutoffs = length(unique(cv$cutoff)), rmse = pm$rmse[1],
  peak_rss_kb = as.numeric(sub("VmHWM:\\s*([0-9]+) kB", "\\1",
                               grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))
)
cat(toJSON(out, auto_unbox = TRUE, digits = NA), "\n")
