// Shared by both sign-in pages (inlined into each at build time): what the page says when
// velkor does not take the sign-in.
// What the application answered instead of taking the sign-in: its own words for a sign-in
// that is over (403, 409, 410), else the status and the answer.
function refusedSignIn(response, text) {
  let message = '';
  try {
    message = JSON.parse(text).message || '';
  } catch (e) {}
  if ([403, 409, 410].includes(response.status) && message) return message;
  return `No sign-in happened: velkor did not take the sign-in (Status: ${response.status} ${response.statusText}). Response: ${text}. Please check the console app.`;
}

// The application no longer listens: the sign-in it showed this page for is over.
const NOT_LISTENING = "No sign-in happened: velkor is no longer waiting for this sign-in (it was withdrawn or has finished). Run /login in velkor for a new address.";
