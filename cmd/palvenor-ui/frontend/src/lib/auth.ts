import { call } from "../bridge";

// The login check: asks the program (which pulls the agent state first);
// a failed call counts as logged out.
export async function auth(): Promise<boolean> {
  try {
    return (await call("CheckAuthentication")) === true;
  } catch (e) {
    console.error("Error during authentication:", e);
    return false;
  }
}
